"""The README's Python blocks run, in order and in one namespace, as a reader would run them one
after another, against the service double: the manual cannot drift from the module."""

import json
import os
import pathlib
import re
import subprocess
import sys

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"

# Runs each block of the README (the blocks are read from stdin) with tracebacks that point at the
# README's own lines. The hosted examples leave base_url out, as a user of the real service does;
# here the classes that take one are pointed at the double.
RUNNER = """
import functools, json, sys
import vorn_core
settings = json.loads(sys.argv[1])
for name in ("IndexManager", "ManageClient"):
    cls = getattr(vorn_core, name)
    setattr(vorn_core, name, functools.partial(cls, base_url=settings["base_url"]))
namespace = {"project_id": settings["project_id"], "project_key": settings["project_key"],
             "port": settings["port"]}
for line, source in json.load(sys.stdin):
    exec(compile("\\n" * (line - 1) + source, settings["readme"], "exec"), namespace)
"""


def python_blocks(text):
    """(first line number, source) of every ```python block."""
    blocks = []
    for match in re.finditer(r"^```python\n(.*?)^```$", text, re.MULTILINE | re.DOTALL):
        blocks.append((text.count("\n", 0, match.start(1)) + 1, match.group(1)))
    return blocks


def test_every_python_block_of_the_readme_runs(service, tmp_path):
    blocks = python_blocks(README.read_text())
    assert len(blocks) >= 8
    settings = {"base_url": service.base_url, "project_id": service.project_id,
                "project_key": service.project_key, "port": service.port,
                "readme": str(README)}
    # Usage reports go to the double as well; files the blocks write land in tmp_path.
    env = dict(os.environ, VORN_CLOUD_API_MANAGE_URL=service.base_url)
    run = subprocess.run([sys.executable, "-c", RUNNER, json.dumps(settings)],
                         input=json.dumps(blocks), capture_output=True, text=True, cwd=tmp_path,
                         env=env, timeout=300)
    assert run.returncode == 0, run.stderr
