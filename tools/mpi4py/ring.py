"""An mpi4py job for the interception library's tests: Python loads libmpi with
RTLD_LOCAL, which the library must see through.

    mpirun -np N /usr/bin/python3 ring.py [deadlock]       (N at least 2)

Rank 0 sends a small object to rank 1 (tag 3), which receives it from any source; all
ranks meet in a barrier. With "deadlock" rank 0 then waits for a message from rank 1
(tag 99) that never comes, and the other ranks wait in a barrier."""
import sys

from mpi4py import MPI

comm = MPI.COMM_WORLD
rank = comm.Get_rank()
if rank == 0:
    comm.send({"token": 7}, dest=1, tag=3)
elif rank == 1:
    print("rank 1 received", comm.recv(source=MPI.ANY_SOURCE, tag=3), flush=True)
comm.Barrier()
if sys.argv[1:] == ["deadlock"]:
    print(f"rank {rank} waits", flush=True)
    if rank == 0:
        comm.recv(source=1, tag=99)
    else:
        comm.Barrier()
