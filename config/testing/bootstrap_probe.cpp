// The configuration bootstrap as the program runs it, in a process of its own: it starts the
// configuration client, prints what start-up prints, and then stays up, reloading on every change,
// until its standard input is closed. The bootstrap tests read its standard output.
#include <unistd.h>

#include "config/bootstrap.h"

int main() {
  config::Init();
  char c = 0;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  return 0;
}
