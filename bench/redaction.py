"""redact_credentials on a megabyte of text built to make a backtracking scan slow, against a megabyte of plain
`key=value&` text, in the same run: a ratio near 1 says the redaction costs the same per character whatever the
text holds (linear time); a scan that went back over the text would show ratios in the thousands.

Families: the Oracle shape repeated in one word ("=jdbc:oracle:a:/..."), Oracle users without their "/", Oracle
users that share one far "/" (also before an unclosed double-quoted secret), Oracle secrets full of "@", URL user
informations (also one with many "@"), URLs with a port and more before a blank, braced values (also with a "{"
inside and no end), quoted values (also with escaped quotes and libpq's backslashes), keys after "{" and "=", empty
parameter values, one long run of blanks before an "=", list values after brackets opened and closed (also after
brackets that stay open, a stack as deep as the text is long, and after closing brackets that close nothing), blanks
around "=" as escaped tabs and no-break spaces, and a remembered periodic secret in a text that repeats it without a
whole token (a search again from each next character would read the text once per character).

Then what remembering costs: a text redacted while 1, 100 or 1,000 secrets are remembered, against none, on a log
line and on the plain megabyte. Printed: the ratios family / plain and remembered / none (above 1: slower).
bench/benchlib.py measures and reports.
Run from bench/: ../.venv/bin/python redaction.py
"""
import benchlib

SIZE = 1_000_000


def fill(unit, prefix="", suffix=""):
    return prefix + unit * ((SIZE - len(prefix) - len(suffix)) // len(unit)) + suffix


PERIODIC_SECRET = "ab" * 512
FAMILIES = {
    "oracle in one word": fill("jdbc:oracle:a:/", prefix="="),
    "oracle without /": fill("jdbc:oracle:a:", prefix="@"),
    "oracle, one far /": fill("jdbc:oracle:a:", prefix="@", suffix="u/x"),
    "oracle, unclosed quote": fill("jdbc:oracle:a:", prefix="@", suffix='u/"x'),
    "oracle with @s": fill("@a", prefix="jdbc:oracle:a:/"),
    "user informations": fill("a://b:c@"),
    "@s in user information": fill("u@", prefix="x://", suffix=":p@h"),
    "ports": fill("x://h:1;", suffix="@"),
    "braced values": fill("pwd={a;"),
    "braces in braced values": fill("pwd={a{"),
    "quoted values": fill("pwd='a;"),
    "escaped quotes": fill("pwd=\\'a;"),
    "libpq backslashes": fill("pwd='a\\'"),
    "keys after { and =": fill("{pwd==token="),
    "empty values": fill("password="),
    "blanks before =": fill(" ", prefix="password", suffix="="),
    "lists after brackets": fill("{a=(1,2), pwd=x, "),
    "brackets left open": fill("([{,pwd=;"),
    "unmatched closers": fill("(]},pwd=;"),
    "escaped tabs around =": fill("pwd\\t=\\t;"),
    "no-break spaces at =": fill("pwd\xa0=\xa0;"),
    "periodic remembered": fill("ab"),
}
PLAIN = fill("key=value&")
LINE = ("Read the table scored of the database credit through jdbc:postgresql://db.example:5432/credit as monitor "
        "in 35 ms (12 partitions)")


def remember(count):
    from orvanta.common.utils import tracewriter

    tracewriter._remember_secrets({f"token_{k}": f"S3cr3t-{k:06d}-value" for k in range(count)})


def case(side, family):
    from orvanta.common.utils.tracewriter import redact_credentials

    if family == "periodic remembered":  # last of the families: the secret stays remembered in this process
        from orvanta.common.utils import tracewriter

        tracewriter._remember_secrets({"password": PERIODIC_SECRET})
    text = FAMILIES[family] if side == "family" else PLAIN

    def call():
        return redact_credentials(text)
    return call


def remembered_case(side, count, text):
    """`side` "none" remembers nothing; "remembered" remembers `count` secrets, none of which `text` holds."""
    from orvanta.common.utils.tracewriter import redact_credentials

    if side == "remembered":
        remember(count)
    text = LINE if text == "line" else PLAIN

    def call():
        return redact_credentials(text)
    return call


def main():
    benchlib.header(f"redact_credentials on {SIZE // 1_000_000} MB: hostile family against plain key=value& text",
                    case_width=24, ratio="family/plain")
    for family in FAMILIES:
        benchlib.measure(family, case, ["family", "plain"], {"family": family}, check=None)
    benchlib.header("redact_credentials while secrets are remembered, against none", case_width=24,
                    ratio="remembered/none")
    for text in ["line", "plain"]:
        for count in [1, 100, 1000]:
            # Each side runs in a process of its own: the secrets are remembered for the whole process.
            benchlib.measure(f"{count} on the {'log line' if text == 'line' else 'megabyte'}", remembered_case,
                             ["remembered", "none"], {"count": count, "text": text}, separate=True,
                             check=lambda ours, peer: ours == peer)


if __name__ == "__main__":
    benchlib.run(main)
