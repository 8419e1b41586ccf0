# Stand-in for the sibling tool's configuration loader: the configuration file is JSON.
import json
import os


class Settings:
    def __init__(self, data):
        self.dingding = data.get("dingding", {})


def load_settings(path):
    assert os.environ["RAZUZ_CONFIG_FILE"] == path
    assert os.environ["RAZUZ_CONFIG_DIR"] == os.path.dirname(path)
    with open(path, encoding="utf-8") as f:
        return Settings(json.load(f))
