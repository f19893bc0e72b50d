#include "cli/cli.h"

namespace sorvane::cli {

void AddCloudCommands(CommandTable&) {}

}  // namespace sorvane::cli
