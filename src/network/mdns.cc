// LAN discovery: in progress.
