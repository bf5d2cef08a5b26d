"""The fake-program kit (fake_program.js) for Python tests of the real application.

    kit = FakePrograms()
    kit.add("xdg-open", [{"exit": 0}])      # rules as documented at the top of fake_program.js
    env["PATH"] = kit.bin + ":" + env["PATH"]
    ... kit.calls("xdg-open") ...           # one dict per call: program, args, cwd, pid, rule
    kit.remove()
"""

import json
import os
import shutil
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))


class FakePrograms:
    def __init__(self):
        self.dir = tempfile.mkdtemp(prefix="zuvo-fakes-")
        self.bin = os.path.join(self.dir, "bin")
        os.makedirs(self.bin)
        self.table = {}

    def add(self, name, rules):
        self.table[name] = rules
        with open(os.path.join(self.dir, "table.json"), "w") as f:
            json.dump(self.table, f)
        wrapper = os.path.join(self.bin, name)
        with open(wrapper, "w") as f:
            f.write(f"#!/bin/sh\nexec node '{os.path.join(HERE, 'fake_program.js')}' '{self.dir}' '{name}' \"$@\"\n")
        os.chmod(wrapper, 0o755)

    def calls(self, name=None):
        try:
            with open(os.path.join(self.dir, "calls.jsonl")) as f:
                every = [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []
        return [c for c in every if name is None or c["program"] == name]

    def remove(self):
        shutil.rmtree(self.dir, ignore_errors=True)
