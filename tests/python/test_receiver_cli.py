"""`python -m corvane receiver` as an operator runs it."""
from __future__ import annotations

import json
import os
import signal
import socket
import subprocess
import sys
import textwrap
import time
import urllib.error
import urllib.request

import pytest
from loopback import free_port, until_up


def run(*args: str, env: dict[str, str] | None = None) -> subprocess.CompletedProcess[str]:
    return subprocess.run([sys.executable, "-m", "corvane", *args], capture_output=True, text=True,
                          timeout=60, env=env)


@pytest.mark.parametrize("args, code", [((), 2), (("--help",), 0), (("nonsense",), 2)])
def test_commands(args, code):
    assert run(*args).returncode == code


def test_receiver_needs_its_credentials():
    env = {k: v for k, v in os.environ.items() if not k.startswith(("FACEBOOK_", "META_"))}
    done = run("receiver", env=env)
    assert done.returncode == 2 and "FACEBOOK_APP_ID" in done.stderr


def test_receiver_serves_the_handshake_and_never_logs_a_query(tmp_path):
    port = free_port()
    env = dict(os.environ, FACEBOOK_APP_ID="1", FACEBOOK_APP_SECRET="secret-sentinel-31",
               META_VERIFY_TOKEN="vt", CORVANE_ADMIN_TOKEN="admin-sentinel-31")
    db = tmp_path / "r.sqlite3"
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "receiver", "--db", str(db), "--port", str(port)],
                            env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    base = f"http://127.0.0.1:{port}"
    try:
        until_up(proc, base)
        answer = urllib.request.urlopen(
            base + "/webhook?hub.mode=subscribe&hub.verify_token=vt&hub.challenge=77", timeout=5).read()
        assert answer == b"77"

        class NoRedirect(urllib.request.HTTPRedirectHandler):
            def redirect_request(self, *args, **kwargs):
                return None

        opener = urllib.request.build_opener(NoRedirect)
        with pytest.raises(urllib.error.HTTPError) as info:
            opener.open(base + "/connect?admin_token=admin-sentinel-31", timeout=5)
        assert info.value.code == 302
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=30)
    assert "/connect" in out  # the access log is there ...
    assert "admin-sentinel-31" not in out and "secret-sentinel-31" not in out  # ... without queries


def test_the_embedding_recipe_keeps_secrets_and_forged_lines_out_of_its_access_log(tmp_path):
    """The module docstring's recipe, run as written, with aiohttp's own access log."""
    import corvane.receiver

    recipe = textwrap.dedent(corvane.receiver.__doc__.split("\n\n")[1])
    for value in ("'1'", "'secret-sentinel-41'", "'verify-sentinel-41'", "'admin-sentinel-41'"):
        recipe = recipe.replace("...", value, 1)
    port = free_port()
    script = (f"import functools, logging, sys\nfrom aiohttp import web\n"
              f"from corvane.receiver import Config, create_app\n"
              f"logging.basicConfig(level=logging.INFO, stream=sys.stdout)\n"
              f"web.run_app = functools.partial(web.run_app, port={port})\n"
              + recipe.replace('"leads.sqlite3"', repr(str(tmp_path / "r.sqlite3"))))
    proc = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    base = f"http://127.0.0.1:{port}"
    try:
        until_up(proc, base)
        for path in ("/webhook?hub.mode=subscribe&hub.verify_token=verify-sentinel-41&hub.challenge=7",
                     "/connect?admin_token=admin-sentinel-41", "/oauth/callback?code=code-sentinel-41&state=s",
                     "/health%0a127.0.0.1%20forged"):
            try:
                urllib.request.urlopen(base + path, timeout=5).read()
            except OSError:  # refusals, and /connect's redirect to a dialog that isn't there
                pass
    finally:
        proc.terminate()
        out, _ = proc.communicate(timeout=30)
    assert "/oauth/callback" in out  # aiohttp's access log is on ...
    assert "sentinel-41" not in out  # ... without a query
    assert not any(line.startswith("127.0.0.1 forged") for line in out.splitlines())


def test_help_names_every_flag_with_its_default():
    done = run("receiver", "--help")
    assert done.returncode == 0
    for flag in ("--db", "--host", "--port", "--public-url", "--redirect-host", "--trust-loopback",
                 "--role", "--no-wait-for-db", "--log-level", "--sandbox"):
        assert flag in done.stdout
    assert "(default: 8080)" in done.stdout and "(default: corvane-leads.sqlite3)" in done.stdout


def test_a_port_in_use_is_one_line(tmp_path):
    env = dict(os.environ, FACEBOOK_APP_ID="1", FACEBOOK_APP_SECRET="s", META_VERIFY_TOKEN="vt")
    with socket.socket() as taken:
        taken.bind(("127.0.0.1", 0))
        taken.listen()
        done = run("receiver", "--db", str(tmp_path / "r.sqlite3"), "--port",
                   str(taken.getsockname()[1]), "--log-level", "warning", env=env)
    assert done.returncode == 2 and len(done.stderr.strip().splitlines()) == 1, done.stderr


@pytest.mark.parametrize("db, flags, waits", [
    ("postgresql://postgres:pw-sentinel-51@127.0.0.1:{port}/leads", ["--no-wait-for-db"], False),
    ("{tmp}/no/such/folder/leads.sqlite3", [], False),  # a setting to fix: nothing to wait for
    ("postgresql://postgres:pw-sentinel-51@127.0.0.1:{port}/leads", [], True),  # not up yet
])
def test_a_store_that_cannot_be_opened_at_start_is_one_line(tmp_path, db, flags, waits):
    env = dict(os.environ, FACEBOOK_APP_ID="1", FACEBOOK_APP_SECRET="secret-sentinel-51",
               META_VERIFY_TOKEN="vt")
    db = db.format(port=free_port(), tmp=tmp_path)
    args = [sys.executable, "-m", "corvane", "receiver", "--db", db, "--port", str(free_port()), *flags]
    if not waits:
        done = subprocess.run(args, env=env, capture_output=True, text=True, timeout=60)
        assert done.returncode == 2, done.stderr
        out = done.stderr
    else:  # it keeps trying, and says so once
        proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        time.sleep(4)
        assert proc.poll() is None
        proc.terminate()
        out, _ = proc.communicate(timeout=30)
    assert len(out.strip().splitlines()) == 1, out
    assert "pw-sentinel-51" not in out and "Traceback" not in out


async def test_events_and_export_work_on_the_store(tmp_path):
    import csv
    import io
    import json

    from corvane.receiver.store import LeadRecord, NewEvent, open_store

    db = str(tmp_path / "r.sqlite3")
    store = open_store(db)
    await store.open()
    await store.record([NewEvent(f"page:leadgen:{n}", "page", "leadgen", "p1", str(n), "{}") for n in (1, 2, 3)], 1.0)
    for n, answer in ((1, "=HYPERLINK(\"http://x\")"), (2, "Ertalab")):
        claimed = await store.claim(2.0, 30)
        await store.complete(claimed.key, LeadRecord(str(n), "p1", "f1", None, None,
                             {"full_name": f"Lead {n}", "phone": "+998712000001", "city": answer}, {"savol": n},
                             {"campaign_name": "Bahor"}, {}), 2.0 + n)
    await store.fail("page:leadgen:3", "code=100", 3.0)
    await store.close()

    listed = run("receiver", "events", "--db", db, "--state", "failed")
    assert [json.loads(line)["error"] for line in listed.stdout.splitlines()] == ["code=100"]
    assert run("receiver", "events", "--db", db, "--requeue", "--key", "page:leadgen:3").stdout.startswith("1 ")
    assert run("receiver", "events", "--db", db, "--state", "failed").stdout == ""
    lines = run("receiver", "export", "--db", db).stdout.splitlines()
    assert [json.loads(line)["fields"]["full_name"] for line in lines] == ["Lead 1", "Lead 2"]
    rows = list(csv.DictReader(io.StringIO(run("receiver", "export", "--db", db, "--format", "csv").stdout)))
    assert [r["full_name"] for r in rows] == ["Lead 1", "Lead 2"] and rows[0]["ad_campaign_name"] == "Bahor"
    # What a lead typed is never run as a formula; a phone number is none.
    assert rows[0]["city"].startswith("'=") and rows[1]["city"] == "Ertalab"
    assert rows[0]["phone"] == "+998712000001" and json.loads(rows[1]["custom"]) == {"savol": 2}
    missing = run("receiver", "export", "--db", str(tmp_path / "nope.sqlite3"))
    assert missing.returncode == 2 and len(missing.stderr.splitlines()) == 1
    assert not (tmp_path / "nope.sqlite3").exists()


def test_sandbox_mode_stores_a_test_lead_and_stops_on_sigterm(tmp_path):
    """Offline, without the app's variables, a test lead goes the whole road, and SIGTERM ends
    it cleanly."""
    port = free_port()
    env = {k: v for k, v in os.environ.items() if not k.startswith(("FACEBOOK_", "META_", "CORVANE_"))}
    proc = subprocess.Popen([sys.executable, "-m", "corvane", "receiver", "--sandbox", "--port", str(port)],
                            cwd=tmp_path, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    base = f"http://127.0.0.1:{port}"
    try:
        until_up(proc, base)
        deadline = time.monotonic() + 30
        # /health answers once the port is open; the Page is connected just after.
        while True:
            request = urllib.request.Request(base + "/sandbox/lead", data=b'{"full_name": "Aziza Karimova"}',
                                             headers={"Content-Type": "application/json"})
            try:
                sent = json.loads(urllib.request.urlopen(request, timeout=5).read())
                break
            except OSError:
                assert time.monotonic() < deadline
                time.sleep(0.1)
        assert sent["webhook_status"] == 200
        while not (leads := json.loads(urllib.request.urlopen(base + "/leads", timeout=5).read())):
            assert time.monotonic() < deadline
            time.sleep(0.1)
        assert leads[0]["leadgen_id"] == sent["leadgen_id"]
        assert leads[0]["fields"]["full_name"] == "Aziza Karimova"
    finally:
        proc.send_signal(signal.SIGTERM)
        out, _ = proc.communicate(timeout=30)
    assert proc.returncode == 0, out
    assert f"curl -X POST {base}/sandbox/lead" in out
    assert not (tmp_path / "corvane-leads.sqlite3").exists()  # the operator's default store is left alone
