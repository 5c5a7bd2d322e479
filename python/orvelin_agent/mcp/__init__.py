"""The MCP server: ``orvelin-mcp`` or ``python -m orvelin_agent``.

``server`` composes the parts, each in a module of its own; ``startup`` reads the options and
imports the rest only once they are good, so that a missing ``mcp`` extra is reported to the
client like any other start-up failure.
"""
