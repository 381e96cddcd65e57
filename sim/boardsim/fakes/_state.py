"""Start values of the state fakes: the starter's configuration, else the
sample board's sim/board/state.json, else the fake's default."""

import json

from .. import paths


def initial(service, key, default):
    if key in service.config:
        return service.config[key]
    try:
        with open(paths.BOARD_DATA / "state.json") as f:
            return json.load(f).get(key, default)
    except FileNotFoundError:
        return default
