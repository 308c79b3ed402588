"""`velnor view`: the HTML page of a hand-written transcript, parsed for its
structure and escaping, and rendered by a real headless browser."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
from html.parser import HTMLParser
from pathlib import Path

import pytest

from velnor_sdk import view

ROOT = Path(__file__).resolve().parents[1]
TRANSCRIPT = ROOT / "tests" / "data" / "transcript.jsonl"
ARTIFACTS = ROOT / "build" / "artifacts"


class Outline(HTMLParser):
    """Entries by kind with their text, every tag and every attribute."""

    def __init__(self) -> None:
        super().__init__(convert_charrefs=True)
        self.tags: list[str] = []
        self.attributes: list[tuple[str, str]] = []
        self.entries: list[tuple[str, str]] = []  # (kind, text)
        self.scripts: list[str] = []
        self._depth = 0  # open divs inside the current entry
        self._in_script = False

    def handle_starttag(self, tag: str, attrs: list[tuple[str, str | None]]) -> None:
        self.tags.append(tag)
        self.attributes += [(name, value or "") for name, value in attrs]
        classes = (dict(attrs).get("class") or "").split()
        if tag == "div" and "entry" in classes:
            self.entries.append((classes[1], ""))
            self._depth = 1
        elif tag == "div" and self._depth:
            self._depth += 1
        self._in_script = tag == "script"

    def handle_endtag(self, tag: str) -> None:
        if tag == "div" and self._depth:
            self._depth -= 1
        self._in_script = False

    def handle_data(self, data: str) -> None:
        if self._in_script:
            self.scripts.append(data)
        if self._depth and self.entries:
            kind, text = self.entries[-1]
            self.entries[-1] = (kind, text + data)


@pytest.fixture(scope="module")
def page() -> str:
    return view.render(TRANSCRIPT.read_text(encoding="utf-8").splitlines(), "a <test> page")


@pytest.fixture(scope="module")
def outline(page: str) -> Outline:
    parser = Outline()
    parser.feed(page)
    parser.close()
    return parser


def texts(outline: Outline, kind: str) -> list[str]:
    return [text for k, text in outline.entries if k == kind]


def test_timeline_in_order(outline: Outline) -> None:
    assert [kind for kind, _ in outline.entries] == [
        "start", "handshake", "stderr", "session", "prompt", "thought", "plan", "tool",
        "permission", "tool", "request", "agent", "end", "prompt", "agent", "cancel", "end",
        "error", "exit"]


@pytest.mark.parametrize("kind,index,pieces", [
    ("start", 0, ["my-agent --acp", "/work/repo"]),
    ("handshake", 0, ["demo-agent 2.1", "protocol version 1", "took 200 ms"]),
    ("stderr", 0, ["agent: warming up <cache>"]),
    ("prompt", 0, ["Fix the <b>bug</b> in app.py"]),  # tags as text: escaped
    ("thought", 0, ["Let me read app.py first."]),  # chunks joined
    ("plan", 0, ["▶ Read app.py", "☐ Patch the bug"]),
    ("tool", 0, ["Edit app.py", "completed", "-x = 1", "+x = 2", "/work/repo/app.py"]),
    ("permission", 0, ["Edit app.py", "Allow once (allow_once)", "decision: Allow once",
                       "at +1.800s"]),
    ("tool", 1, ["Run the tests", "execute", "terminal term-1", "3 passed <ok> & done"]),
    ("request", 0, ["terminal/create", "pytest -q"]),
    ("agent", 0, ["Fixed it. <script>alert('pwned')</script> All tests pass & the build is "
                  "green. Résumé ✓"]),
    ("end", 0, ["stop reason end_turn after"]),
    ("end", 1, ["stop reason cancelled"]),
    ("error", 0, ["_unknown/thing failed", "-32601: Method not found"]),
    ("exit", 0, ["killed by signal 15"]),
], ids=lambda v: str(v)[:20])
def test_entry_contents(outline: Outline, kind: str, index: int, pieces: list[str]) -> None:
    text = texts(outline, kind)[index]
    for piece in pieces:
        assert piece in text, (piece, text)


def test_agent_text_is_escaped_and_the_page_is_self_contained(page: str,
                                                             outline: Outline) -> None:
    assert outline.tags.count("script") == 1  # ours only
    assert "alert" not in "".join(outline.scripts)
    assert "<b>bug" not in page and "&lt;script&gt;alert" in page
    for name, value in outline.attributes:
        assert not (name in ("src", "href", "action") or "url(" in value), (name, value)
    assert "http://" not in page.split("<main")[0] and "https://" not in page
    assert "<title>a &lt;test&gt; page</title>" in page


def test_unknown_records_and_members_are_ignored_but_kept_in_the_raw_view(page: str) -> None:
    assert "future_kind" in page.split("every record of the transcript")[1]
    broken = ["not json", "[1, 2]", json.dumps({"type": "message", "direction": "receive",
                                                 "line": "{oops"})]
    lines = TRANSCRIPT.read_text(encoding="utf-8").splitlines()
    outline = Outline()
    outline.feed(view.render(lines[:5] + broken + lines[5:]))
    assert [k for k, _ in outline.entries].count("bad") == 1
    assert len(outline.entries) == 20


def test_command_line_writes_the_page(tmp_path: Path) -> None:
    out = tmp_path / "page.html"
    env = {**os.environ, "PYTHONPATH": os.pathsep.join(
        os.path.abspath(p) for p in os.environ.get("PYTHONPATH", "").split(os.pathsep) if p)}
    done = subprocess.run([sys.executable, "-m", "velnor_sdk", "view", str(TRANSCRIPT), "-o",
                           str(out)], capture_output=True, text=True, timeout=60, env=env)
    assert done.returncode == 0, done.stderr
    assert out.read_text(encoding="utf-8").startswith("<!DOCTYPE html>")
    missing = subprocess.run([sys.executable, "-m", "velnor_sdk", "view", str(tmp_path / "no"),
                              "-o", str(out)], capture_output=True, text=True, timeout=60, env=env)
    assert missing.returncode == 2 and "cannot read" in missing.stderr


def _chromium() -> str | None:
    return shutil.which("chromium") or shutil.which("chromium-browser")


@pytest.mark.skipif(_chromium() is None, reason="chromium is not installed here "
                    "(tools/test.sh installs it for CI)")
def test_headless_browser_renders_the_page_without_script_errors(page: str,
                                                                tmp_path: Path) -> None:
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    html = ARTIFACTS / "transcript.html"
    html.write_text(page, encoding="utf-8")
    shot = ARTIFACTS / "transcript.png"
    shot.unlink(missing_ok=True)
    base = [str(_chromium()), "--headless", "--disable-gpu", "--no-sandbox",
            "--no-first-run", f"--user-data-dir={tmp_path / 'profile'}",
            "--enable-logging=stderr", "--v=0"]
    rendered = subprocess.run([*base, "--screenshot=" + str(shot), "--window-size=1200,2400",
                               html.as_uri()], capture_output=True, text=True, timeout=120)
    assert shot.exists() and shot.stat().st_size > 10_000, rendered.stderr[-2000:]
    dom = subprocess.run([*base, "--dump-dom", html.as_uri()], capture_output=True, text=True,
                         timeout=120)
    console = rendered.stderr + dom.stderr
    assert "Uncaught" not in console and "SyntaxError" not in console, console[-2000:]
    assert dom.stdout.count('class="entry ') == 19
    assert 'data-ready="yes"' in dom.stdout  # the page's script ran to its end
    # The agent's markup reached the browser's document as text.
    assert "&lt;script&gt;alert('pwned')&lt;/script&gt;" in dom.stdout
