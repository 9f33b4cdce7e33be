! An MPI job for the interception library's tests of the Fortran bindings, with
! `use mpi_f08`: two ranks make a few calls in a fixed order, or,
! with the argument "deadlock", end up waiting for messages nobody sends.
!
!   mpirun -np 2 use_mpi_f08 [deadlock]
!
! Rank 0 sends tag 1, received from any source with any tag and MPI_STATUS_IGNORE; then
! Isend and Irecv of tag 2, each completed by MPI_Wait with a real status; MPI_Barrier
! and MPI_Allreduce. With "deadlock" rank 0 then waits in MPI_Recv for tag 99 from rank 1,
! and rank 1 in MPI_Wait for its MPI_Irecv of tag 98 from rank 0. Exits 1 when a call
! did not do its work.
program use_mpi_f08
  use mpi_f08
  implicit none
  integer :: rank, size, value, total
  type(MPI_Request) :: request
  type(MPI_Status) :: status
  character(len=16) :: mode
  logical :: ok

  call MPI_Init()
  call MPI_Comm_rank(MPI_COMM_WORLD, rank)
  call MPI_Comm_size(MPI_COMM_WORLD, size)
  mode = ''
  if (command_argument_count() > 0) call get_command_argument(1, mode)
  ok = size == 2

  if (rank == 0) then
    value = 41
    call MPI_Send(value, 1, MPI_INTEGER, 1, 1, MPI_COMM_WORLD)
  else
    value = 0
    call MPI_Recv(value, 1, MPI_INTEGER, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, MPI_STATUS_IGNORE)
    ok = ok .and. value == 41
  end if

  if (rank == 0) then
    value = 42
    call MPI_Isend(value, 1, MPI_INTEGER, 1, 2, MPI_COMM_WORLD, request)
  else
    call MPI_Irecv(value, 1, MPI_INTEGER, MPI_ANY_SOURCE, 2, MPI_COMM_WORLD, request)
  end if
  call MPI_Wait(request, status)
  if (rank == 1) ok = ok .and. value == 42 .and. status%MPI_SOURCE == 0 .and. status%MPI_TAG == 2

  call MPI_Barrier(MPI_COMM_WORLD)
  call MPI_Allreduce(rank + 1, total, 1, MPI_INTEGER, MPI_SUM, MPI_COMM_WORLD)
  ok = ok .and. total == 3

  if (trim(mode) == 'deadlock') then
    if (rank == 0) then
      call MPI_Recv(value, 1, MPI_INTEGER, 1, 99, MPI_COMM_WORLD, status)
    else
      call MPI_Irecv(value, 1, MPI_INTEGER, 0, 98, MPI_COMM_WORLD, request)
      call MPI_Wait(request, status)
    end if
  end if

  if (.not. ok) print '(a,i0,a)', 'rank ', rank, ': a call went wrong'
  call MPI_Finalize()
  if (.not. ok) stop 1
end program use_mpi_f08
