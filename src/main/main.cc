// larkspire: a chat server with an episodic, emotional memory.
// Takes no arguments and reads no environment variables; every path is
// relative to the working directory.
#include "main/startup.h"

int main() {
  larkspire::run_process();
}
