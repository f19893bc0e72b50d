// Fake "cli" agent program.
#include "fake_agent.h"

int main(int argc, char** argv) { return fake::Main("cli", argc, argv); }
