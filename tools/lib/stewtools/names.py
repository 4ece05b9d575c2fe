"""The two services that stewmgr acts on, by their key names, as the tools
register them.  The tests expect them from tests/expected_output.txt, and
tests/unit/test_expected.py holds the two together."""
GUIDE = "Velorin ORVA Program Guide"
TAVREL = "Velorin Tavrel"
SERVICES = (GUIDE, TAVREL)
