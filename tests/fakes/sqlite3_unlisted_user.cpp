// Stand-in for /usr/bin/sqlite3 that runs the real tool under a user the
// password database does not list. sqlite3 takes its home folder from the
// password database first and from HOME only when the account has no entry,
// so this is how a test gets it to read ~/.sqliterc from a folder of its own.
// Without root privileges the real tool runs unchanged.
#include <grp.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

int main(int argc, char** argv) {
  (void)argc;
  const char* real = getenv("FAKE_SQLITE3_PROGRAM");
  if (!real || !real[0]) real = "/usr/bin/sqlite3";
  if (geteuid() == 0) {
    uid_t uid = 61000;
    while (getpwuid(uid) != nullptr) uid++;
    if (setgroups(0, nullptr) != 0 || setgid(uid) != 0 || setuid(uid) != 0) {
      perror("fake sqlite3: dropping privileges");
      return 126;
    }
  }
  argv[0] = const_cast<char*>(real);
  execv(real, argv);
  perror("fake sqlite3: exec");
  return 127;
}
