"""NSD's configuration for a test: authoritative for the test's zones on one
loopback address, in the foreground, without privileges to drop."""

import os


def write_nsd_config(base, address, zones, extra=()):
    """Writes each zone of zones (name: zone text; "" for the root) into
    base with an nsd.conf serving them on address port 53, extra lines added
    to its server clause; the path of the nsd.conf."""
    conf = ["server:", "  ip-address: %s" % address, "  port: 53", "  server-count: 1",
            '  username: ""', '  chroot: ""', '  zonesdir: "%s"' % base, '  database: ""',
            '  zonelistfile: "%s/zone.list"' % base, '  xfrdfile: "%s/xfrd.state"' % base,
            '  xfrdir: "%s"' % base, '  pidfile: "%s/nsd.pid"' % base,
            '  logfile: "%s/nsd.log"' % base] + ["  " + line for line in extra] + [
            "remote-control:", "  control-enable: no"]
    for zone, text in zones.items():
        path = "%s.zone" % (zone.strip(".") or "root")
        with open(os.path.join(base, path), "w") as handle:
            handle.write(text)
        conf += ["zone:", "  name: %s" % (zone or "."), "  zonefile: %s" % path]
    config = os.path.join(base, "nsd.conf")
    with open(config, "w") as handle:
        handle.write("\n".join(conf) + "\n")
    return config
