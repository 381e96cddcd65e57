"""Subcommand plugins of bmcsim: each module <topic>.py here exposes
`register(subparsers)` and adds its commands with
`subparsers.add_parser(...)` and `set_defaults(func=handler)`; the handler
takes the parsed arguments and returns the exit status. A module may also
define `prepare_board(root)`, run by `bmcsim up` (and the tests' board
fixture) after the layout, before anything starts.
"""
