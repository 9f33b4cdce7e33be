"""Letting ranks go from the debugger's host: `release_ranks` (the command) and the
stand-in's page use it. Needs tools/ on the module path (for job_view.attach)."""
