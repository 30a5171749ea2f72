#!/usr/bin/python3
"""qzctl mail check end to end: the real qzctl, working in a mail server's
folder (mail_dns.inf naming dnsmasq on DNS_ADDRESS:53, a DKIM key in its key
store), against dnsmasq serving first a domain whose records are all right,
then one whose records are missing or wrong, then no DNS server at all.

usage: mail_check_e2e.py DIST_DIR SCENARIO

Runs in a network namespace of its own: dnsmasq takes port 53, which is
where zelkomail and the check ask.
"""
import base64
import json
import os
import shutil
import socket
import subprocess

from zelko_e2e import DNS_ADDRESS, Peers, check, dns_answers, run_scenario, wait_for

DOMAIN = "zelko.test"
HOST = "mail.zelko.test"
ADDRESS = "192.0.2.25"
REVERSE = "25.2.0.192.in-addr.arpa"
SELECTOR = "zelko2026"


class CheckWorld(Peers):
    """A working folder with qzctl beside it, a profile store, a DKIM key for
    DOMAIN and this machine's address ADDRESS on lo."""

    def __init__(self, dist):
        super().__init__("zelko-check.")
        self.start = os.path.join(self.root, "start")
        os.makedirs(self.start, mode=0o700)
        self.registry = os.path.join(self.root, "registry")
        with open(os.path.join(self.start, "mail_dns.inf"), "w") as f:
            f.write(DNS_ADDRESS + "\r\n")
        # qzctl works in the folder its program lies in, as the manager does.
        self.qzctl_path = os.path.join(self.start, "qzctl")
        shutil.copy2(os.path.join(dist, "qzctl"), self.qzctl_path)
        self.public_key = self.make_dkim_key()
        subprocess.run(["ip", "addr", "add", ADDRESS + "/32", "dev", "lo"], check=True)

    def make_dkim_key(self):
        """An RSA key in the key store, made by openssl; its p= value."""
        folder = os.path.join(self.start, "dkim")
        os.makedirs(folder, mode=0o700)
        key = os.path.join(folder, "%s._domainkey.%s.key" % (SELECTOR, DOMAIN))
        subprocess.run(["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:2048", "-out", key],
                       check=True, capture_output=True)
        os.chmod(key, 0o600)
        der = subprocess.run(["openssl", "pkey", "-in", key, "-pubout", "-outform", "DER"], check=True,
                             capture_output=True).stdout
        return base64.b64encode(der).decode()

    def set_up_tls(self):
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-subj",
                        "/CN=" + HOST, "-keyout", os.path.join(self.start, "mail_tls.key"),
                        "-out", os.path.join(self.start, "mail_tls.crt")], check=True, capture_output=True)

    def start_dnsmasq(self, records):
        """dnsmasq on DNS_ADDRESS:53 with `records` (its options); names under
        .test and reverse names are its own. Returns once it answers."""
        argv = ["dnsmasq", "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--keep-in-foreground",
                "--listen-address=" + DNS_ADDRESS, "--bind-interfaces", "--port=53", "--pid-file=",
                "--local=/test/", "--local=/in-addr.arpa/", *records]
        self.spawn(argv)
        wait_for(lambda: dns_answers(DNS_ADDRESS), "dnsmasq on " + DNS_ADDRESS)

    def qzctl(self, *args, code):
        result = subprocess.run([self.qzctl_path, *args], cwd=self.root, capture_output=True, text=True,
                                env=dict(os.environ, ZELKO_REGISTRY_ROOT=self.registry), timeout=120)
        check(result.returncode == code, "qzctl %s: exit %d, %r %r" % (args, result.returncode, result.stdout,
                                                                        result.stderr))
        return result

    def cleanup(self):
        subprocess.run(["ip", "addr", "del", ADDRESS + "/32", "dev", "lo"], check=False)
        super().cleanup()


def txt(name, text, piece=200):
    """--txt-record for `text` in character-strings of `piece` bytes (on
    dnsmasq's command line a comma ends a string; quotes are kept)."""
    check("," not in text and '"' not in text, text)
    return "--txt-record=%s,%s" % (name, ",".join(text[i:i + piece] for i in range(0, len(text), piece)))


def dkim_value(key):
    return "v=DKIM1; k=rsa; p=" + key


def zone_txt(text):
    return " ".join('"%s"' % text[i:i + 255] for i in range(0, len(text), 255))


def check_lines(output, expected):
    lines = output.splitlines()
    check(lines[1:] == expected, "lines:\n%s\nexpected:\n%s" % ("\n".join(lines), "\n".join(expected)))


def scenario_complete(dist):
    """Every record right for this machine's own host name: exit 0, each line
    OK, the same as JSON. The SPF and DKIM records come in several strings."""
    world = CheckWorld(dist)
    try:
        host = socket.gethostname().lower().rstrip(".")
        world.set_up_tls()
        world.start_dnsmasq([
            "--mx-host=%s,%s,10" % (DOMAIN, host),
            "--host-record=%s,%s" % (host, ADDRESS),  # with its PTR
            txt(DOMAIN, "v=spf1 ip4:192.0.2.0/24 -all", piece=20),
            txt(DOMAIN, "other=text"),
            txt("%s._domainkey.%s" % (SELECTOR, DOMAIN), dkim_value(world.public_key)),
            txt("_dmarc." + DOMAIN, "v=DMARC1; p=reject"),
        ])
        result = world.qzctl("mail", "check", DOMAIN.upper() + ".", code=0)
        check(result.stdout.splitlines()[0] == "Mail records of %s for %s, as %s answers:" % (DOMAIN, host, DNS_ADDRESS),
              result.stdout)
        check_lines(result.stdout, [
            "MX     OK: %s. MX 10 %s." % (DOMAIN, host),
            "PTR    OK: %s. PTR %s." % (REVERSE, host),
            "SPF    OK: ip4:192.0.2.0/24 covers %s" % ADDRESS,
            "DKIM   OK: %s._domainkey.%s. holds the signing key" % (SELECTOR, DOMAIN),
            'DMARC  OK: _dmarc.%s. TXT "v=DMARC1; p=reject"' % DOMAIN,
            "TLS    OK: STARTTLS to exchangers that offer it",
            "Ready: MX, PTR and SPF or DKIM are right.",
        ])
        report = json.loads(world.qzctl("mail", "check", "--json", DOMAIN, code=0).stdout)
        check(report["ok"] is True and report["domain"] == DOMAIN and report["host"] == host, report)
        check([(l["name"], l["ok"]) for l in report["lines"]] ==
              [(n, True) for n in ("mx", "ptr", "spf", "dkim", "dmarc", "tls")], report)
    finally:
        world.cleanup()


def scenario_incomplete(dist):
    """The MX names another host, the address has no PTR, SPF's include
    (followed, as receivers follow it) names other addresses, the published
    DKIM key is another one,
    no DMARC, no TLS: exit 1 and the records to publish."""
    world = CheckWorld(dist)
    try:
        world.start_dnsmasq([
            "--mx-host=%s,mx.other.test,10" % DOMAIN,
            "--host-record=mx.other.test,192.0.2.99",
            "--address=/%s/%s" % (HOST, ADDRESS),  # no PTR
            txt(DOMAIN, "v=spf1 include:_spf.provider.test ~all"),
            txt("_spf.provider.test", "v=spf1 ip4:198.51.100.0/24 -all"),
            txt("%s._domainkey.%s" % (SELECTOR, DOMAIN), dkim_value("MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAold")),
        ])
        result = world.qzctl("mail", "check", DOMAIN, "--host", HOST, code=1)
        check_lines(result.stdout, [
            "MX     publish: %s. MX 10 %s. (now: 10 mx.other.test.)" % (DOMAIN, HOST),
            "PTR    publish: %s. PTR %s. (the address's provider sets it)" % (REVERSE, HOST),
            'SPF    publish: %s. TXT "v=spf1 ip4:%s include:_spf.provider.test ~all"' % (DOMAIN, ADDRESS),
            "DKIM   publish: %s._domainkey.%s. TXT %s (now: another key)"
            % (SELECTOR, DOMAIN, zone_txt(dkim_value(world.public_key))),
            'DMARC  publish: _dmarc.%s. TXT "v=DMARC1; p=none; rua=mailto:postmaster@%s"' % (DOMAIN, DOMAIN),
            "TLS    off: mail leaves in clear text; set it up with qzctl mail tls",
            "Not ready: MX, PTR and SPF or DKIM must be right.",
        ])
        report = json.loads(world.qzctl("mail", "check", DOMAIN, "--host", HOST, "--json", code=1).stdout)
        check(report["ok"] is False and all(not l["ok"] for l in report["lines"]), report)
    finally:
        world.cleanup()


def scenario_relay(dist):
    """With a relay host set (qzctl mail relay), the check says that mail
    leaves through it: the PTR of this machine is not judged (none is
    published here), SPF must include the provider's senders, TLS is the
    relay's."""
    world = CheckWorld(dist)
    try:
        world.start_dnsmasq([
            "--mx-host=%s,%s,10" % (DOMAIN, HOST),
            "--address=/%s/%s" % (HOST, ADDRESS),  # no PTR
            txt(DOMAIN, "v=spf1 ip4:%s -all" % ADDRESS),
            txt("%s._domainkey.%s" % (SELECTOR, DOMAIN), dkim_value(world.public_key)),
        ])
        subprocess.run([world.qzctl_path, "mail", "relay", "smtp.provider.test:465", "alice"], input="pw\n",
                       text=True, check=True, capture_output=True, cwd=world.root,
                       env=dict(os.environ, ZELKO_REGISTRY_ROOT=world.registry))
        result = world.qzctl("mail", "check", DOMAIN, "--host", HOST, code=0)
        relay = "smtp.provider.test:465"
        check_lines(result.stdout, [
            "Mail leaves through the relay %s: SPF must name the relay's senders (an include: of its provider); "
            "PTR is the relay's." % relay,
            "MX     OK: %s. MX 10 %s." % (DOMAIN, HOST),
            "PTR    OK: not checked: mail leaves through the relay %s, whose address the receivers see" % relay,
            'SPF    publish: %s. TXT "v=spf1 include:PROVIDER -all" (mail leaves through the relay %s: SPF must '
            "name the relay's senders, with the include: its provider documents)" % (DOMAIN, relay),
            "DKIM   OK: %s._domainkey.%s. holds the signing key" % (SELECTOR, DOMAIN),
            'DMARC  publish: _dmarc.%s. TXT "v=DMARC1; p=none; rua=mailto:postmaster@%s"' % (DOMAIN, DOMAIN),
            "TLS    OK: TLS to the relay %s, its certificate and name verified" % relay,
            "Ready: MX, PTR and SPF or DKIM are right.",
        ])
    finally:
        world.cleanup()


def scenario_errors(dist):
    """Bad usage ends with 2 before anything is asked; a DNS server that does
    not answer gives 1 and says so on every line that needed it."""
    world = CheckWorld(dist)
    try:
        for args in ([], ["a b.test"], ["zelko.test;id"], [DOMAIN, "--host"], [DOMAIN, "--host", "-x"],
                     [DOMAIN, DOMAIN], [DOMAIN, "--port", "53"]):
            result = world.qzctl("mail", "check", *args, code=2)
            check("usage: qzctl mail check DOMAIN" in result.stderr, result.stderr)
        # Nobody serves port 53 in this namespace: refused at once.
        result = world.qzctl("mail", "check", DOMAIN, "--host", HOST, code=1)
        for name, question in (("MX", DOMAIN + ". MX"), ("PTR", HOST + ". A"), ("SPF", DOMAIN + ". TXT"),
                               ("DMARC", "_dmarc.%s. TXT" % DOMAIN)):
            check("%-6s no answer from the DNS server for %s" % (name, question) in result.stdout, result.stdout)
    finally:
        world.cleanup()


if __name__ == "__main__":
    run_scenario(globals())
