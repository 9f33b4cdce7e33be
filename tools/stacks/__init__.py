"""Where every rank of a job is: stacks taken through the ranks' debugger servers
(take.py, with lldb_worker.py), stacks in the forms the call tree takes (frames.py),
and the call tree itself (call_tree.py). Used by take_stacks and the stand-in's job view."""
