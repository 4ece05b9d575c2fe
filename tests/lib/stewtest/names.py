"""The two services that stewmgr acts on, by their key names."""
GUIDE = "Velorin ORVA Program Guide"
TAVREL = "Velorin Tavrel"
SERVICES = (GUIDE, TAVREL)
