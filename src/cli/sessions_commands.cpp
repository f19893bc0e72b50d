#include "cli/cli.h"

namespace sorvane::cli {

void AddSessionsCommands(CommandTable&) {}

}  // namespace sorvane::cli
