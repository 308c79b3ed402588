"""ACP agents and helpers used by the test suites: a scriptable fake agent
(``fake_agent.py``), script builders and record readers (``script.py``) and a
minimal asyncio JSON-RPC peer (``peer.py``) for driving agents without the
native client, and counting the processes a test started (``procs.py``)."""
