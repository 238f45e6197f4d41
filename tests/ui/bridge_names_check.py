#!/usr/bin/env python3
"""Holds the page bridge script against the back end's own names.

usage: bridge_names_check.py DEVTOOL BRIDGE_SCRIPT

`DEVTOOL bridge-names` prints the router's families and the event names. Every method
the bridge sends must be a name some family serves (a prefix alone is not enough: the
router answers a prefixed name its family lacks with an error), and the events the
bridge subscribes to must be exactly the back end's events, emitted now or not yet.

The bridge is served as it stands, never bundled, so its tables are read as text; a
table that cannot be found fails the check rather than passing it empty.
"""
import json
import re
import subprocess
import sys


class BridgeText:
    def __init__(self, text):
        self.text = text

    def block(self, name, opening, closing):
        # Top-level tables of the bridge sit at two spaces of indentation.
        pattern = r"^  var %s = %s(.*?)^  %s;" % (re.escape(name), re.escape(opening), re.escape(closing))
        m = re.search(pattern, self.text, re.S | re.M)
        if not m:
            raise SystemExit("bridge table not found: " + name)
        return "\n".join(line for line in m.group(1).splitlines() if not line.strip().startswith("//"))

    def methods(self):
        names = set(re.findall(r"'([^']+)'", self.block("passThrough", "[", "]")))
        names |= set(re.findall(r"^    (\w+): \[", self.block("withDefault", "{", "}"), re.M))
        for ns, body in re.findall(r"(\w+): \[(.*?)\]", self.block("namespaces", "{", "}"), re.S):
            names |= {ns + "." + m for m in re.findall(r"'([^']+)'", body)}
        # members that send one fixed name, alone or as a list of names
        names |= set(re.findall(r"\bcall\('([^']+)'", self.text))
        for body in re.findall(r"\[([^\]]*)\]\.forEach\(function \(name\) \{\s*api\[name\] = function \(\) \{"
                               r"\s*return Promise\.resolve\(call\(name,", self.text):
            names |= set(re.findall(r"'([^']+)'", body))
        return names

    def events(self):
        plain = dict(re.findall(r"^    (\w+): '([^']+)',", self.block("plainEvents", "{", "}"), re.M))
        if not plain:
            raise SystemExit("bridge table is empty: plainEvents")
        events = set(plain.values())
        events |= set(re.findall(r"\bthemeSubscription\('([^']+)'\)", self.text))
        events |= set(re.findall(r"\blisten\('([^']+)'", self.text))
        bridges = re.findall(r"makeBridge\(\{(.*?)^  \}\);", self.text, re.S | re.M)
        if not bridges:
            raise SystemExit("bridge event bridges not found")
        for body in bridges:
            events |= set(re.findall(r"^    '([^']+)': function", body, re.M))
        return events


def main(devtool, script):
    out = subprocess.run([devtool, "bridge-names"], check=True, capture_output=True, text=True).stdout
    backend = json.loads(out)
    served = {name for family in backend["families"] for name in family["names"]}
    emitted = set(backend["events"]["emitted"])
    not_yet = set(backend["events"]["notYetEmitted"])

    with open(script, encoding="utf-8") as f:
        bridge = BridgeText(f.read())
    methods = bridge.methods()
    events = bridge.events()

    problems = []
    for name in sorted(methods - served):
        problems.append("the bridge sends %s, which no router family serves" % name)
    for name in sorted(emitted & not_yet):
        problems.append("event %s is listed both as emitted and as not emitted yet" % name)
    for name in sorted(events - emitted - not_yet):
        problems.append("the bridge subscribes to %s, which the back end does not name" % name)
    for name in sorted((emitted | not_yet) - events):
        problems.append("the back end names event %s, to which the bridge does not subscribe" % name)
    for line in problems:
        print(line)
    print("bridge: %d methods, %d events; back end: %d method names, %d events (%d not emitted yet)"
          % (len(methods), len(events), len(served), len(emitted | not_yet), len(not_yet)))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    sys.exit(main(sys.argv[1], sys.argv[2]))
