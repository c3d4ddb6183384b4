"""Hosted indexes: build one through the management client, load it into an IndexManager, query
it in memory, change it through a build job and refresh the loaded copy.

The project's local service double (tests/service/server.py) stands in for the hosted service, so
the example runs offline; point base_url at a real service to use one. The corpus and the toy
embedding are those of quickstart.py.

Run with `bash scripts/demo`.
"""

import os
import pathlib
import subprocess
import sys

from quickstart import CORPUS, embed, show
from vorn_core import DocumentInfo, IndexManager, ManageClient

SERVER = pathlib.Path(__file__).resolve().parents[1] / "tests" / "service" / "server.py"


def start_service() -> tuple[subprocess.Popen, str]:
    """The service double on a free loopback port; it exits when its stdin closes."""
    process = subprocess.Popen([sys.executable, str(SERVER)], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE)
    port = int(process.stdout.readline().split()[1])
    return process, f"http://127.0.0.1:{port}/v1/manage"


def main() -> None:
    service, url = start_service()
    # Usage reports go where this variable says; here, to the double as well.
    os.environ["VORN_CLOUD_API_MANAGE_URL"] = url
    try:
        client = ManageClient("test-project", "test-key", base_url=url)
        print(f"project: {client.validate_credentials().project_name}")
        documents = [
            DocumentInfo(doc_id, text, {"topic": topic, "year": year}, embed(text))
            for doc_id, text, topic, year in CORPUS
        ]
        created = client.create_index("recipes", documents, "custom")
        print(f"created {created.index_name!r} with {created.doc_count} documents "
              f"(job {created.job_id})")

        manager = IndexManager("test-project", "test-key", base_url=url)
        info = manager.load_index("recipes")
        print(f"loaded {info.name!r}: {info.doc_count} documents, updated {info.updated_at}")
        question = "bread with a crisp crust"
        show(f"hosted, hybrid: {question!r}", manager.query("recipes", question, embed(question)))

        text = "Focaccia is a flat bread baked with olive oil and a crisp crust."
        client.add_docs("recipes", [DocumentInfo("bak-4", text, {"topic": "baking"}, embed(text))])
        refreshed = manager.refresh_index("recipes")
        print(f"\nrefreshed: updated {refreshed.previous_updated_at} -> "
              f"{refreshed.new_updated_at}")
        show(f"after the refresh: {question!r}", manager.query("recipes", question, embed(question)))
        del manager  # posts its last usage reports while the service still runs
    finally:
        service.stdin.close()
        service.wait(timeout=10)


if __name__ == "__main__":
    main()
