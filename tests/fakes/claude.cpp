// Fake "claude" agent program.
#include "fake_agent.h"

int main(int argc, char** argv) { return fake::Main("claude", argc, argv); }
