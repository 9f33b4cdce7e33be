"""The job view of the stand-in central server: a page of what the agents posted
(model.py keeps it, wait_for.py draws the deadlock findings' graph, static/ is the page
itself), and what a debugger on another host needs from it (attach.py: the attach
commands and launch.json; debugging.py: the routes for them and for letting ranks go)."""
