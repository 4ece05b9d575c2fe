"""The two services that stewmgr acts on, by their key names, as the tools
register them (the tests expect them from tests/expected_output.txt)."""
GUIDE = "Velorin ORVA Program Guide"
TAVREL = "Velorin Tavrel"
SERVICES = (GUIDE, TAVREL)
