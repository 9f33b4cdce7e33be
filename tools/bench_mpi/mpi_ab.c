/* What a preloaded interception library adds to each MPI call, measured in one job:
 * blocks of calls through MPI_X (the library's wrapper, when one is preloaded) and
 * blocks of the same calls through PMPI_X (the MPI's own entry point, which no wrapper
 * stands in front of) take turns, so that both see the same machine, the same
 * connections and the same drift. bench/trovik_overhead.cc runs it.
 *
 *   mpirun -np 2 mpi_ab [pairs [calls per block]]      (defaults: 300 pairs of 400)
 *
 * Three kinds of call, each measured in `pairs` pairs of blocks (A then B, then B then
 * A, so that neither always goes first):
 *   pingpong  MPI_Send and MPI_Recv of one int between ranks 0 and 1 (blocking calls)
 *   test      MPI_Test of a receive nobody has sent yet (a test that finds nothing)
 *   barrier   MPI_Barrier
 * Rank 0 prints, per kind, "<kind>_base_ns" (a PMPI_ call, the median over the blocks)
 * and "<kind>_added_ns" (the median over the pairs of the difference, per call). */
#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

enum { TAG = 5, NEVER_TAG = 99 };

static int compare(const void *a, const void *b) {
  double x = *(const double *)a, y = *(const double *)b;
  return x < y ? -1 : x > y;
}

static double median(double *values, int n) {
  qsort(values, (size_t)n, sizeof *values, compare);
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

/* One block of `calls` calls of `kind`, through the wrappers or not; seconds per call. */
static double block(const char *kind, int wrapped, int rank, int calls, MPI_Request *never) {
  int value = 0, flag = 0;
  MPI_Barrier(MPI_COMM_WORLD);
  double begin = MPI_Wtime();
  if (kind[0] == 'p') {
    for (int i = 0; i < calls / 2; ++i) {
      if (rank == 0) {
        if (wrapped) {
          MPI_Send(&value, 1, MPI_INT, 1, TAG, MPI_COMM_WORLD);
          MPI_Recv(&value, 1, MPI_INT, 1, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        } else {
          PMPI_Send(&value, 1, MPI_INT, 1, TAG, MPI_COMM_WORLD);
          PMPI_Recv(&value, 1, MPI_INT, 1, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        }
      } else if (rank == 1) {
        if (wrapped) {
          MPI_Recv(&value, 1, MPI_INT, 0, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          MPI_Send(&value, 1, MPI_INT, 0, TAG, MPI_COMM_WORLD);
        } else {
          PMPI_Recv(&value, 1, MPI_INT, 0, TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
          PMPI_Send(&value, 1, MPI_INT, 0, TAG, MPI_COMM_WORLD);
        }
      }
    }
  } else if (kind[0] == 't') {
    for (int i = 0; i < calls; ++i) {
      if (wrapped) {
        MPI_Test(never, &flag, MPI_STATUS_IGNORE);
      } else {
        PMPI_Test(never, &flag, MPI_STATUS_IGNORE);
      }
    }
  } else {
    for (int i = 0; i < calls; ++i) {
      if (wrapped) {
        MPI_Barrier(MPI_COMM_WORLD);
      } else {
        PMPI_Barrier(MPI_COMM_WORLD);
      }
    }
  }
  return (MPI_Wtime() - begin) / calls;
}

int main(int argc, char **argv) {
  MPI_Init(&argc, &argv);
  int rank = 0, size = 0;
  MPI_Comm_rank(MPI_COMM_WORLD, &rank);
  MPI_Comm_size(MPI_COMM_WORLD, &size);
  int pairs = argc > 1 ? atoi(argv[1]) : 300;
  int calls = argc > 2 ? atoi(argv[2]) : 400;
  if (size < 2 || pairs < 1 || calls < 2) {
    if (rank == 0) fprintf(stderr, "usage: mpirun -np 2 mpi_ab [pairs [calls per block]]\n");
    MPI_Finalize();
    return 2;
  }
  /* The receive the tests look at: its message comes only at the end. */
  int never_value = 0;
  MPI_Request never;
  PMPI_Irecv(&never_value, 1, MPI_INT, 1 - (rank % 2), NEVER_TAG, MPI_COMM_WORLD, &never);

  double *base = malloc(sizeof(double) * (size_t)pairs);
  double *added = malloc(sizeof(double) * (size_t)pairs);
  const char *kinds[] = {"pingpong", "test", "barrier"};
  for (int k = 0; k < 3; ++k) {
    block(kinds[k], 1, rank, calls, &never); /* warm-up */
    block(kinds[k], 0, rank, calls, &never);
    for (int p = 0; p < pairs; ++p) {
      double wrapped, bare;
      if (p % 2 == 0) {
        wrapped = block(kinds[k], 1, rank, calls, &never);
        bare = block(kinds[k], 0, rank, calls, &never);
      } else {
        bare = block(kinds[k], 0, rank, calls, &never);
        wrapped = block(kinds[k], 1, rank, calls, &never);
      }
      base[p] = bare * 1e9;
      added[p] = (wrapped - bare) * 1e9;
    }
    if (rank == 0) {
      printf("%s_base_ns %.2f\n", kinds[k], median(base, pairs));
      printf("%s_added_ns %.2f\n", kinds[k], median(added, pairs));
      fflush(stdout);
    }
  }
  int value = 0;
  if (rank < 2) PMPI_Send(&value, 1, MPI_INT, 1 - rank, NEVER_TAG, MPI_COMM_WORLD);
  PMPI_Wait(&never, MPI_STATUS_IGNORE);
  free(base);
  free(added);
  MPI_Finalize();
  return 0;
}
