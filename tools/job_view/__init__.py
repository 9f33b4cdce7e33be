"""The job view of the stand-in central server: a read-only page of what the agents
posted (model.py keeps it, wait_for.py draws the deadlock findings' graph, static/ is
the page itself)."""
