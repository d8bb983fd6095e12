/* Loaded into a program (LD_PRELOAD) to make it meet a filesystem without locks, as NFS
   without its lock service is: every flock fails with ENOLCK. */
#include <errno.h>

int flock(int fd, int operation) {
  (void)fd;
  (void)operation;
  errno = ENOLCK;
  return -1;
}
