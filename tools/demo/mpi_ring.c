/* A ring of messages: a token travels from rank 0 through every rank and back,
 * lap after lap, and every rank prints each hop it sees.
 *
 *   mpirun -np 4 mpi_ring [laps]      (laps defaults to 3)
 *
 * The receive sits in pass_token() so that a debugger can stop every rank on
 * it ("b pass_token") and watch the token go round. */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

enum { TOKEN_TAG = 17, DEFAULT_LAPS = 3 };

/* Waits for the token from the left neighbour and reports the hop. */
static int pass_token(int rank, int left) {
  int token = -1;
  MPI_Recv(&token, 1, MPI_INT, left, TOKEN_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  printf("rank %d received token %d from rank %d\n", rank, token, left);
  fflush(stdout);
  return token;
}

static int parse_laps(int argc, char **argv) {
  if (argc < 2) return DEFAULT_LAPS;
  char *end = NULL;
  long laps = strtol(argv[1], &end, 10);
  if (*argv[1] == '\0' || *end != '\0' || laps < 1 || laps > 1000000) return -1;
  return (int)laps;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0;
  int size = 1;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);

  int laps = parse_laps(argc, argv);
  if (laps < 0) {
    if (rank == 0) fprintf(stderr, "usage: mpi_ring [laps], laps a whole number from 1 to 1000000\n");
    MPI_Finalize();
    return 2;
  }

  int left = (rank + size - 1) % size;
  int right = (rank + 1) % size;
  int token = 0;
  for (int lap = 0; lap < laps; ++lap) {
    if (rank == 0) {
      /* Rank 0 starts each lap and ends it when the token comes back. */
      MPI_Send(&token, 1, MPI_INT, right, TOKEN_TAG, MPI_COMM_WORLD);
      token = pass_token(rank, left) + 1;
    } else {
      token = pass_token(rank, left) + 1;
      MPI_Send(&token, 1, MPI_INT, right, TOKEN_TAG, MPI_COMM_WORLD);
    }
  }

  MPI_Barrier(MPI_COMM_WORLD);
  if (rank == 0) printf("ring of %d ranks done after %d laps\n", size, laps);
  MPI_Finalize();
  return 0;
}
