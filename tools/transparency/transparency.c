/* A small MPI program that shows what a job does with its ranks' output, input,
 * signals and exit status, so that a job under the agents can be compared line by
 * line with the same job without them.
 *
 *   mpirun -np 2 transparency PID_DIR wait [finalize]
 *   mpirun -np 2 transparency PID_DIR fail STATUS
 *   mpirun.mpich -np 2 mpich/transparency ...      (the same, built with MPICH)
 *
 * Every rank first creates the empty file PID_DIR/<its pid>@<its host name>, so that
 * whoever started the job can tell afterwards whether any rank is still running (ranks
 * on separate hosts may have the same pid). After MPI_Init each
 * rank prints one line on standard output and one on standard error.
 *
 * wait: rank 0 reads one line from standard input and prints it (or that there was
 * none); every rank prints that it is ready, then waits for signals. SIGUSR1 makes it
 * print a line and wait on; SIGTERM or SIGINT makes it print a "graceful" line naming
 * the signal and exit with status 0 at once, without MPI_Finalize, as a program that
 * only saves its state would; with "finalize", after MPI_Finalize (for a launcher that
 * ends the whole job at once when a rank ends without it).
 *
 * fail: the ranks meet in a barrier, print their end, finalize, and the last rank
 * exits with STATUS (the others with 0).
 *
 * Every line starts with "transparency rank R", and is flushed at once. */
#include <fcntl.h>
#include <mpi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static volatile sig_atomic_t usr1_count = 0;
static volatile sig_atomic_t stop_signal = 0;

static void on_usr1(int signum) {
  (void)signum;
  ++usr1_count;
}

static void on_stop(int signum) { stop_signal = signum; }

static void usage(void) {
  fprintf(stderr, "usage: transparency PID_DIR wait | transparency PID_DIR fail STATUS\n");
  exit(2);
}

static void note_pid(const char *dir) {
  char host[256] = "";
  gethostname(host, sizeof host - 1);
  char path[4096];
  snprintf(path, sizeof path, "%s/%ld@%s", dir, (long)getpid(), host);
  const int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    perror(path);
    exit(2);
  }
  close(fd);
}

static void wait_for_signals(int rank, int finalize) {
  sigset_t handled, previous;
  sigemptyset(&handled);
  sigaddset(&handled, SIGUSR1);
  sigaddset(&handled, SIGTERM);
  sigaddset(&handled, SIGINT);
  /* Blocked between the looks at the flags, so that none arrives unseen. */
  sigprocmask(SIG_BLOCK, &handled, &previous);
  struct sigaction action;
  memset(&action, 0, sizeof action);
  sigemptyset(&action.sa_mask);
  action.sa_handler = on_usr1;
  sigaction(SIGUSR1, &action, NULL);
  action.sa_handler = on_stop;
  sigaction(SIGTERM, &action, NULL);
  sigaction(SIGINT, &action, NULL);

  printf("transparency rank %d ready\n", rank);
  fflush(stdout);
  sigset_t waiting = previous;
  sigdelset(&waiting, SIGUSR1);
  sigdelset(&waiting, SIGTERM);
  sigdelset(&waiting, SIGINT);
  int seen = 0;
  for (;;) {
    sigsuspend(&waiting);
    while (seen < usr1_count) {
      ++seen;
      printf("transparency rank %d got SIGUSR1\n", rank);
      fflush(stdout);
    }
    if (stop_signal != 0) {
      printf("transparency rank %d graceful after %s\n", rank, stop_signal == SIGTERM ? "SIGTERM" : "SIGINT");
      fflush(stdout);
      if (finalize) MPI_Finalize();
      _exit(0);
    }
  }
}

int main(int argc, char **argv) {
  if (argc < 3) usage();
  const int fail = strcmp(argv[2], "fail") == 0;
  if (!fail && strcmp(argv[2], "wait") != 0) usage();
  if (fail && argc < 4) usage();
  note_pid(argv[1]);

  MPI_Init(&argc, &argv);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  printf("transparency rank %d of %d on stdout\n", rank, size);
  fflush(stdout);
  fprintf(stderr, "transparency rank %d of %d on stderr\n", rank, size);
  fflush(stderr);

  if (fail) {
    const int status = rank == size - 1 ? atoi(argv[3]) : 0;
    MPI_Barrier(MPI_COMM_WORLD);
    printf("transparency rank %d ends with status %d\n", rank, status);
    fflush(stdout);
    MPI_Finalize();
    return status;
  }

  if (rank == 0) {
    char line[256];
    if (fgets(line, sizeof line, stdin) != NULL) {
      line[strcspn(line, "\n")] = '\0';
      printf("transparency rank 0 read \"%s\"\n", line);
    } else {
      printf("transparency rank 0 read nothing\n");
    }
    fflush(stdout);
  }
  wait_for_signals(rank, argc > 3 && strcmp(argv[3], "finalize") == 0);
  return 0;
}
