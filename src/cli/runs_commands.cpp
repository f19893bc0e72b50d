#include "cli/cli.h"

namespace sorvane::cli {

void AddRunsCommands(CommandTable&) {}

}  // namespace sorvane::cli
