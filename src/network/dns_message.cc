// LAN discovery codec: in progress.
