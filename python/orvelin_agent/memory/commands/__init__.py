"""The subcommands of ``orvelin-memory`` beyond explore, one module each; cli.py registers them."""

from orvelin_agent.memory.commands import compact, erase, info, transfer

#: Each module's ``add(commands)`` registers its subcommands, in the order --help lists them.
ADDERS = (info.add, transfer.add, erase.add, compact.add)

__all__ = ["ADDERS"]
