"""Runnable examples for velnor_sdk.

``python -m velnor_sdk.examples.agent`` starts a small ACP agent on stdin and
stdout; it is the default agent of the demo and a readable tour of the
protocol from the agent's side.
"""
