"""The shapes in which a text quotes a connection secret: (text, the text with the secret redacted). Every secret
here holds "S3c" and no redacted text does, so a check for "S3c" finds a leak of any of them, whole or its tail.
LIMITS holds the README's limits, texts whose secret stays in whole or in part, as they are redacted. ORDINARY holds
texts without a secret, which must come out as they were written. RANDOM holds each promised shape as a template,
with the characters its secret may hold and the surroundings it may stand in, for random secrets; where the redacted
template holds SECRET too, the random text is no secret (a quoted note) and is kept as it was written."""
import json
import re
import string

SHAPES = [
    # the value of a parameter named like a password, up to the next separator, blank or quote
    ("jdbc:sqlite:/data;password=S3cr3t-token", "jdbc:sqlite:/data;password=***"),
    ("path to '/data;password=S3cr3t/credit.db': missing", "path to '/data;password=***': missing"),
    ("jdbc:postgresql://h:5432/db?password=S3cr3t", "jdbc:postgresql://h:5432/db?password=***"),
    ("jdbc:postgresql://h/db?user=me&password=S3cr3t&ssl=true", "jdbc:postgresql://h/db?user=me&password=***&ssl=true"),
    ("Server=h;UID=me;PWD=S3cr3t;", "Server=h;UID=me;PWD=***;"),
    ("x?a=1&db_passwd=S3cr3t x", "x?a=1&db_passwd=*** x"),
    # other names of a secret: token, secret, credential, api key (a prefix allowed, a plural too)
    ("x?a=1&api_key=S3c-k&client_secret=S3c-s&access_token=S3c-a;token=S3c-t",
     "x?a=1&api_key=***&client_secret=***&access_token=***;token=***"),
    ("x;credentials=S3c-c&apiKey=S3c-k&passwords=S3c-p&api_keys=S3c-l",
     "x;credentials=***&apiKey=***&passwords=***&api_keys=***"),
    # a quoted value, up to its closing quote (or the end of its line)
    ("jdbc:sqlserver://h;password='S3c r3t';user=x", "jdbc:sqlserver://h;password=***;user=x"),
    ('x;password="S3c;r3t" y', "x;password=*** y"),
    ("x;password='S3c r3t\nnext line", "x;password=***\nnext line"),
    # quotes escaped by JSON or a repr, up to the escaped closing quote; a plain value ends before one
    ('{"dsn": "host=db password=\\"S3c r3t\\" dbname=d"}', '{"dsn": "host=db password=*** dbname=d"}'),
    ("'host=db password=\\'S3c r3t\\' dbname=d'", "'host=db password=*** dbname=d'"),
    ('"{\\"dsn\\": \\"host=db password=S3cr3t\\"}"', '"{\\"dsn\\": \\"host=db password=***\\"}"'),
    # a value quoted inside a text quoted alike (a log line that quotes a libpq connection string): the quote after
    # "=" opens the value, which ends at its own closing quote, and the text's quote stays
    ("connecting with 'host=h password='S3c r3t' dbname=d'", "connecting with 'host=h password=*** dbname=d'"),
    ('connecting with "host=h password="S3c r3t" dbname=d"', 'connecting with "host=h password=*** dbname=d"'),
    ("option 'password='S3cr3t'' is invalid", "option 'password=***' is invalid"),
    ('option "password="S3cr3t"" is invalid', 'option "password=***" is invalid'),
    ('url "jdbc:oracle:thin:scott/"S3c r3t"@h:1521:orcl"', 'url "jdbc:oracle:thin:scott/***@h:1521:orcl"'),
    # each string of JSON or a repr is read as its text alone: an ordinary string before, holding "=" and quotes,
    # changes nothing, and a value ends with its string (here one that ends in a backslash)
    (json.dumps(["'='", "{user=monitor, password=S3c]r3tTail}"]), json.dumps(["'='", "{user=monitor, password=***}"])),
    (json.dumps(["'='", "jdbc:mysql://(host=h,user=x,password=S3c)/db"]),
     json.dumps(["'='", "jdbc:mysql://(host=h,user=x,password=***)/db"])),
    (json.dumps({"a": "pwd='S3c\\", "b": "kept"}), '{"a": "pwd=***", "b": "kept"}'),
    (json.dumps({"a": "pwd='ab\\", "b": "password=S3c"}, ensure_ascii=False), '{"a": "pwd=***", "b": "password=***"}'),
    ("print(k, '=', v) {user=monitor, password=S3c]r3tTail}", "print(k, '=', v) {user=monitor, password=***}"),
    ("KeyError: 'hint= ' {user=monitor, password=S3c]r3tTail}", "KeyError: 'hint= ' {user=monitor, password=***}"),
    # a text that starts with the parameter, and libpq's blank-separated keywords
    ("password=S3cr3t", "password=***"),
    ("host=h user=u password=S3cr3t dbname=d", "host=h user=u password=*** dbname=d"),
    ("host=h password = 'S3c r3t' dbname=d", "host=h password = *** dbname=d"),
    # inside a quoted value a backslash takes the next character as it is, as libpq writes \' and \\
    ("host=h password='S3c\\'r3tTail' dbname=d", "host=h password=*** dbname=d"),
    ("host=h password='S3cr3t\\\\' dbname=d", "host=h password=*** dbname=d"),
    ('x;password="S3c\\"r3tValueTail";user=u', "x;password=***;user=u"),
    # a key starts after any character that cannot be part of a key: a quote, "{", "[", "=", "/"
    ("Connection properties: {password=S3cr3tValue, user=monitor}",
     "Connection properties: {password=***, user=monitor}"),
    ("{user=monitor, password=S3cr3tValue}", "{user=monitor, password=***}"),
    ("[a=1, token=S3cr3tValue] (b=2,pwd=S3cr3t)", "[a=1, token=***] (b=2,pwd=***)"),
    ("JAVA_OPTS=-Dpassword=S3cr3tValue", "JAVA_OPTS=-Dpassword=***"),
    ("option 'password=S3cr3tValue' is invalid", "option 'password=***' is invalid"),
    ('{"dsn": "password=S3cr3tValue"}', '{"dsn": "password=***"}'),
    ("[token=S3cr3tValue] /api_key=S3cr3tKey", "[token=***] /api_key=***"),
    # a parameter wins over a URL's user information that would swallow its key
    ("jdbc:sqlserver://db.example.com:1433;databaseName=credit;user=monitor;password=P@S3cw0rdTail;",
     "jdbc:sqlserver://db.example.com:1433;databaseName=credit;user=monitor;password=***;"),
    ("jdbc:sqlserver://h:1433;password={P@S3c;w0rdTail};", "jdbc:sqlserver://h:1433;password=***;"),
    ("jdbc:mysql://(host=h,user=x,password=ab:P@S3cTail)/db", "jdbc:mysql://(host=h,user=x,password=***)/db"),
    # the first property after ":"
    ("jdbc:example://h:5000/DB:password=S3cr3t;user=x;", "jdbc:example://h:5000/DB:password=***;user=x;"),
    # blanks after the separator and around "=", a tab after "="
    ("jdbc:example://h:5000/DB:user=x; password = S3cr3t;", "jdbc:example://h:5000/DB:user=x; password = ***;"),
    ("Server=h;Password=\tS3cr3t;UID=me", "Server=h;Password=\t***;UID=me"),
    # a braced value may hold ";" and "}}"
    ("Server=h;PWD={S3c;r3t};UID=me", "Server=h;PWD=***;UID=me"),
    ("Server=h;PWD={S3c}}r3t};UID=me", "Server=h;PWD=***;UID=me"),
    ("Driver={ODBC};Server=h;PWD={Pa{S3c;word1};UID=me", "Driver={ODBC};Server=h;PWD=***;UID=me"),
    # without its "}" on the line, a braced value ends as a plain one does
    ("PWD={S3c;a PWD={S3c2 x", "PWD=***;a PWD=*** x"),
    ("PWD={S3c{r3t\nPWD={S3c2 b};x", "PWD=***\nPWD=***;x"),
    # MySQL's address form
    ("jdbc:mysql://(host=h,user=x,password=S3cr3t)/db", "jdbc:mysql://(host=h,user=x,password=***)/db"),
    ("jdbc:mysql://(host=h, password=S3cr3t,user=x)/db", "jdbc:mysql://(host=h, password=***,user=x)/db"),
    # in a list, a value after "," ends at "," or at the close of the innermost bracket still open before it: a ")"
    # that closes nothing there, a bracket that closes another kind and the brackets of a secret before are text
    ("{url=jdbc:mysql://(host=db,port=3306)/credit, password=Pa)S3cr3tTail, user=monitor}",
     "{url=jdbc:mysql://(host=db,port=3306)/credit, password=***, user=monitor}"),
    ("{opts=(a, b), user=monitor, password=S3c)r3tParenTail}", "{opts=(a, b), user=monitor, password=***}"),
    ("{a={b=1}, password=S3c)r3tBraceTail}", "{a={b=1}, password=***}"),
    ("[a=1, {b=2}, token=S3c)r3tListTail]", "[a=1, {b=2}, token=***]"),
    ("{a=(1,2), password=S3cr3t}", "{a=(1,2), password=***}"),
    ("{a=[(1, 2), {b=3}], password=S3c)r3t}", "{a=[(1, 2), {b=3}], password=***}"),
    ("{a=x], password=S3c)r3tStrayTail}", "{a=x], password=***}"),
    ("{password=S3c(r3t, token=S3c2Tail}", "{password=***, token=***}"),
    # the brackets inside a URL's or an Oracle secret found before are text too, as Java prints a URL and its
    # password side by side
    ("{url=jdbc:mysql://monitor:S3c)r3t(Tail@db/credit, password=S3c)r3t(Tail, user=monitor}",
     "{url=jdbc:mysql://monitor:***@db/credit, password=***, user=monitor}"),
    ("{url=postgresql://u:Pa(ss@db/x, password=S3c)r3tTail, user=m}", "{url=postgresql://u:***@db/x, password=***, user=m}"),
    ("[url=mysql://u:Pa{ss@db/x, token=S3c}r3tTail]", "[url=mysql://u:***@db/x, token=***]"),
    ("{url=jdbc:oracle:thin:u/Pa(ss@h:1521:o, password=S3c)r3tTail}",
     "{url=jdbc:oracle:thin:u/***@h:1521:o, password=***}"),
    # and so are the brackets inside a quoted value, a secret or not
    ("{note='a(b', password=S3c)r3tTail, user=m}", "{note='a(b', password=***, user=m}"),
    ('[note="a{b", token=S3c}r3tTail]', '[note="a{b", token=***]'),
    ('{"a": "{note=\\"a[b\\", password=S3c]r3tTail}"}', '{"a": "{note=\\"a[b\\", password=***}"}'),
    # inside a quoted text, whose lists are its own, a URL's secret holds none either
    ("option '{url=jdbc:mysql://monitor:S3c}r3t@db/credit, password=S3c)r3tTail, user=m}' refused",
     "option '{url=jdbc:mysql://monitor:***@db/credit, password=***, user=m}' refused"),
    # blanks around "=": any space but a line's end, and a tab that JSON or a repr escaped
    ("x;password=\xa0S3cr3t;user=u", "x;password=\xa0***;user=u"),
    ("host=h password\u3000=\u2009'S3c r3t' dbname=d", "host=h password\u3000=\u2009*** dbname=d"),
    ('{"conf": "spark.ssl.keyStorePassword\\t=\\tS3cr3t"}', '{"conf": "spark.ssl.keyStorePassword\\t=\\t***"}'),
    ("KeyError: 'password\\t=S3cr3t'", "KeyError: 'password\\t=***'"),
    ('{"dsn": "host=h password\\t=\\t\\"S3c r3t\\" dbname=d"}', '{"dsn": "host=h password\\t=\\t*** dbname=d"}'),
    # every space but a line's end: U+001F too, and each as JSON or a repr escapes it, before the key as well
    ("password\x1f=\x1fS3cr3t;user=u", "password\x1f=\x1f***;user=u"),
    (json.dumps({"a": "password\xa0=S3cr3tTail"}), '{"a": "password\\u00a0=***"}'),
    (repr({"a": "password\u2009=\u3000S3cr3tTail"}), "{'a': 'password\\u2009=\\u3000***'}"),
    ("KeyError: 'pwd\\x1f=\\U0000202fS3cr3t'", "KeyError: 'pwd\\x1f=\\U0000202f***'"),
    (json.dumps({"a": "{user=m,\tpassword=S3cr3t, x=1}"}), '{"a": "{user=m,\\tpassword=***, x=1}"}'),
    (repr("(user=m,\u2002password=S3cr3t)"), "'(user=m,\\u2002password=***)'"),
    # nothing but blanks up to the value's end: they are the value
    ("pwd=\\t", "pwd=***"),
    ("pwd=\\t\\t;user=m", "pwd=***;user=m"),
    ("{pwd=\\u00a0, user=m}", "{pwd=***, user=m}"),
    # the password of a URL's user information, also one holding "@", ":", ";", "," or starting with digits
    ("postgresql://user:S3cr3t@host/db", "postgresql://user:***@host/db"),
    ("jdbc:postgresql://user:S3cr3t@host", "jdbc:postgresql://user:***@host"),
    ("redis://:S3cr3t@cache:6379 failed", "redis://:***@cache:6379 failed"),
    ("engine 'postgresql+psycopg2://monitor:S3cr3t@db:5432/credit'",
     "engine 'postgresql+psycopg2://monitor:***@db:5432/credit'"),
    ("postgresql://user:S3c@r3t@host:5432/db", "postgresql://user:***@host:5432/db"),
    ("postgresql://user:S3c:r@3t@host", "postgresql://user:***@host"),
    ("mysql://root:9;S3c2pq@db/x", "mysql://root:***@db/x"),
    ("mysql://root:2024,S3c@localhost failed, ask admin@example.com",
     "mysql://root:***@localhost failed, ask admin@example.com"),
    ("jdbc:postgresql://app:5432)S3c.@db:5432/credit", "jdbc:postgresql://app:***@db:5432/credit"),
    # a user named "user@server": the user information runs to the last "@" before the URL's end
    ("postgresql://monitor@corp:S3cr3tValue@db.example:5432/credit",
     "postgresql://monitor@corp:***@db.example:5432/credit"),
    # a sqlserver URL with user information, not in SQL Server's own "host[:port];" form
    ("sqlserver://monitor:S3cr3tValue@db.example:1433?database=credit",
     "sqlserver://monitor:***@db.example:1433?database=credit"),
    ("jdbc:sqlserver://monitor:S3cr3tValue@db:1433", "jdbc:sqlserver://monitor:***@db:1433"),
    # Oracle's user/secret@host
    ("jdbc:oracle:thin:scott/S3cr3t@//h:1521/svc", "jdbc:oracle:thin:scott/***@//h:1521/svc"),
    ("jdbc:oracle:thin:scott/S3c@r3t@h:1521:orcl", "jdbc:oracle:thin:scott/***@h:1521:orcl"),
    ('jdbc:oracle:thin:scott/"S3c r3t"@h:1521:orcl', "jdbc:oracle:thin:scott/***@h:1521:orcl"),
    # the secret holds the text's widest characters: what is left is as narrow as its own characters
    ("password=S3c\u0100r3t x", "password=*** x"),
    ("caf\xe9 password=S3c\U0001f600r3t", "caf\xe9 password=***"),
    ("\u0100 postgresql://u:S3c\U0001f600@h", "\u0100 postgresql://u:***@h"),
    # single quotes in a text escaped twice: JSON leaves them as they are
    (json.dumps(json.dumps({"dsn": "host=db password='S3c r3t' dbname=d"})),
     json.dumps(json.dumps({"dsn": "host=db password=*** dbname=d"}))),
    # where a quote may end a string or open (or end) a secret's value, it is the value's: the value is hidden to the
    # farthest end it may have within its string
    ("connecting with 'host=h password=' S3cr3t' dbname=d'", "connecting with 'host=h password=*** dbname=d'"),
    (json.dumps({"e": "connecting with 'host=h password=',S3cr3t' dbname=d'"}),
     json.dumps({"e": "connecting with 'host=h password=*** dbname=d'"})),
    (repr(["connecting with 'host=h password=')S3cr3t' dbname=d'"]), "[\"connecting with 'host=h password=*** dbname=d'\"]"),
    ("KeyError: \"connecting with 'host=h password=':S3cr3t' dbname=d'\"",
     "KeyError: \"connecting with 'host=h password=*** dbname=d'\""),
    (json.dumps({"e": "option 'password=\"S3c'r3tTail\"' is invalid"}), json.dumps({"e": "option 'password=***' is invalid"})),
    (repr('dsn="host=db password="S3cr3t" dbname=credit" refused'), "'dsn=\"host=db password=*** dbname=credit\" refused'"),
    ('x "a="token="S3cr3t" y', 'x "a="token=*** y'),
    ("x 'a='b token='S3cr3t' c' y", "x 'a='b token=*** c' y"),
    # inside a string, a line's end as JSON or a repr writes it is the value's
    (r"option 'password=\nS3cr3t' is invalid", "option 'password=***' is invalid"),
    (json.dumps({"e": "option 'password=\r\nS3cr3t' is invalid"}), json.dumps({"e": "option 'password=***' is invalid"})),
    (json.dumps({"e": "option 'password=\u2028S3cr3t' is invalid"}, ensure_ascii=False),
     json.dumps({"e": "option 'password=***' is invalid"})),
    (repr({"e": "option 'password=\x85S3cr3t' is invalid"}), repr({"e": "option 'password=***' is invalid"})),
    # a text escaped twice: an ordinary string before, "=" in quotes, changes nothing
    (json.dumps(json.dumps(["'='", "host=h password='S3cr3t' dbname=d"])),
     json.dumps(json.dumps(["'='", "host=h password=*** dbname=d"]))),
    (json.dumps({"e": repr(["'='", "host=h password='S3cr3t' dbname=d"])}),
     json.dumps({"e": repr(["'='", "host=h password='S3cr3t' dbname=d"])}).replace("'S3cr3t'", "***")),
    # a bytes repr's string is a string like any other
    (repr((b"pwd= ", "{note='a(b', password=S3c)Tail, user=m}")), repr((b"pwd=***", "{note='a(b', password=***, user=m}"))),
    # a text escaped twice: a value quoted with quotes escaped twice (\\\" in JSON in JSON, \\' in a repr in JSON)
    (json.dumps(json.dumps({"dsn": 'host=db password="S3c r3t" dbname=d'})),
     json.dumps(json.dumps({"dsn": "host=db password=*** dbname=d"}))),
    (json.dumps({"e": repr(["host=h password='S3c\"r3t' dbname=d"])}), json.dumps({"e": repr(["host=h password=*** dbname=d"])})),
    # a secret's value held open by a quote of another kind ends with its string only where JSON or a repr may end one
    ("option 'password=\"S3c', r3tTail\"' is invalid", "option 'password=***' is invalid"),
    (repr(["password=\"S3c', r3tTail", "kept"]), repr(["password=***", "kept"])),
    # a quote that a letter or digit follows does not close a quoted value: it may stand inside the secret
    ("option 'password=\"S3c', 'r3tTail\"' is invalid", "option 'password=***' is invalid"),
    ("connecting with 'host=h password=', 'S3cr3t' dbname=d'", "connecting with 'host=h password=*** dbname=d'"),
    # a string of JSON or a repr is read as its reader reads it: a libpq escaped quote that JSON escaped once more is
    # a libpq escaped quote again
    (json.dumps({"dsn": "password='S3c\\'r3tTail'"}), '{"dsn": "password=***"}'),
]

# The README's limits: texts whose secret stays, in whole or in part, and what the redaction makes of them.
LIMITS = [
    # a sqlserver password that starts with ";", alone or after digits, reads as SQL Server's own form
    ("sqlserver://u:;S3cr3t@h", "sqlserver://u:;S3cr3t@h"),
    ("jdbc:sqlserver://u:12;S3cr3t@h:1433", "jdbc:sqlserver://u:12;S3cr3t@h:1433"),
    # a password written as it is that starts with a space as JSON or a repr escapes it reads as a blank before the
    # value
    (r"password=\tS3cr3t", r"password=\t***"),
    (r"password=\u3000S3cr3t", r"password=\u3000***"),
    # a URL password that holds a blank, a quote, "/", "?" or "#": the URL ends there, before the "@"; of one with an
    # "@" before that character, what comes before that "@"
    ("postgresql://monitor:S3c r3t@db/credit", "postgresql://monitor:S3c r3t@db/credit"),
    ("postgresql://monitor:S3c'r3t@db/credit", "postgresql://monitor:S3c'r3t@db/credit"),
    ("postgresql://monitor:S3c/r3t@db/credit", "postgresql://monitor:S3c/r3t@db/credit"),
    ("postgresql://monitor:S3c?r3t@db/credit", "postgresql://monitor:S3c?r3t@db/credit"),
    ("postgresql://monitor:S3c#r3t@db/credit", "postgresql://monitor:S3c#r3t@db/credit"),
    ("postgresql://monitor:p@S3c r3t@db/credit", "postgresql://monitor:***@S3c r3t@db/credit"),
    # where it is unclear whether a quote ends a text or opens a secret's value, text after a secret key is hidden
    # with it
    ("option 'password=' is invalid", "option 'password=***"),
    # an Oracle double-quoted secret whose quotes JSON escaped, in a line that is no JSON (words follow the record)
    ('x {"u": "jdbc:oracle:thin:scott/\\"S3c r3t\\"@h"} (retrying)',
     'x {"u": "jdbc:oracle:thin:scott/\\"S3c r3t\\"@h"} (retrying)'),
    # a plain value in a list ends at a "," and at its list's closing bracket
    ("{user=m, password=S3c,r3tTail}", "{user=m, password=***,r3tTail}"),
    ("{user=m, password=S3c}r3tTail}", "{user=m, password=***}r3tTail}"),
    ("[token=S3c]r3tTail, a=1]", "[token=***]r3tTail, a=1]"),
    ("(host=h,password=S3c)r3tTail)", "(host=h,password=***)r3tTail)"),
    ("jdbc:mysql://(host=h,password=S3c,r3tTail)/db", "jdbc:mysql://(host=h,password=***,r3tTail)/db"),
]

ORDINARY = [
    'password authentication failed for user "monitor"',
    "jdbc:postgresql://localhost:5432/credit?user=monitor&ssl=true",
    "https://example.com/search?q=password&page=2",
    "ssh://git@example.com/repo and admin@example.com at 10:30",
    "x;passwordless=1;pwd_hint=none&password=",
    "token_type=bearer; expires_in=3600",
    "http://[::1]:8080/path",
    # a port, then a mail address later on the line
    "http://localhost:8080 refused; ask admin@example.com",
    "Spark master at spark://10.0.0.5:7077, contact ops@example.com",
    "See http://localhost:8080. Ask admin@example.com",
    "https://example.com:443; contact webmaster@example.com",
    "spark://h1:7077,h2:7077 lost (see oncall@example.com)",
    "jdbc:sqlserver://h:1433;databaseName=credit;user=monitor@corp",
    "jdbc:sqlserver://db\\inst;user=monitor@corp;encrypt=true",
    # keys after other characters that are not named like secrets
    "JAVA_OPTS=-Xmx4g -Dspark.ui.port=4040",
    "{max_tokens=512, user=monitor} [k=v]",
    "GET /reset?a=1/b=2 'q=password'",
    "UI: <http://driver-host:4040>, questions to ops@example.com",
    "see (http://master:8080), mail admin@corp.com",
    "Spark UI at http://[::1]:4040 ; contact ops@example.com",
    "History server http://h:18080... ask bob@example.com",
    "GET http://api:8080/users/bob@example.com?team=ops@example.com",
    # counts, lists and flags named after tokens or secrets
    "Tokenised with max_tokens=512",
    'settings="num_tokens=100 exclude_secrets=False"',
    "tokens=12",
    # a value ends with its line
    "x;password=\nnext line",
    "x;password=\u2028next line",
    "jdbc:oracle:thin:@h:1521:orcl",
    '{"response_time": 912345, "perf": true}',
    "The training table scored of the database credit could not be read",
    # escaped spaces and quoted brackets where no key is named like a secret
    json.dumps({"note": "user\xa0=\xa0monitor (max_tokens\u3000=\u3000512)"}),
    repr("host\u2009=\u2009db, passwordless\x1f=\x1f1"),
    "KeyError: 'max_tokens\\xa0=\\u202f512'",
    "{note='a(b', user=monitor}",
    '[note="a{b]", user=monitor]',
    '{"q": "note=\\"(x]\\", mode=ro"}',
    "password reset (see 'docs(1)'), token_type=bearer",
]

# Printable ASCII without blanks: what a generated password holds.
_PRINTABLE = "".join(c for c in string.printable if not c.isspace())


def _without(characters):
    return "".join(c for c in _PRINTABLE if c not in characters)


def _escaped(*characters):
    """Writes a secret with a backslash before each of `characters`, as libpq writes a quoted value."""
    def write(secret):
        for character in characters:
            secret = secret.replace(character, "\\" + character)
        return secret
    return write


def _as_is(secret):
    return secret


# name: (the text with SECRET where the secret stands, that text redacted, the characters a secret may hold, the
# texts that may stand before and after it, how the shape writes a secret)
RANDOM = {
    "url user information": ("postgresql://monitor:SECRET@db:5432/credit", "postgresql://monitor:***@db:5432/credit",
                             _without("/?#'\"\\"), ["", "engine '", "(", "could not connect to "],
                             ["", "'", " refused, ask ops@example.com", "; ask ops@example.com", ")"], _as_is),
    "url user named user@server": ("postgresql://monitor@corp:SECRET@db:5432/credit",
                                   "postgresql://monitor@corp:***@db:5432/credit", _without("/?#'\"\\"),
                                   ["", "engine '", "could not connect to "], ["", "'", " refused, ask ops@example.com"],
                                   _as_is),
    # digits, then ";", would make SQL Server's own form "host:port;"
    "sqlserver url": ("sqlserver://monitor:SECRET@db:1433?database=credit",
                      "sqlserver://monitor:***@db:1433?database=credit", _without("/?#'\"\\;"), ["", "jdbc:", "url "],
                      ["", " refused, ask ops@example.com"], _as_is),
    "plain parameter": ("password=SECRET", "password=***", _without(";&'\"\\{,)"),
                        ["", "x;", "host=h ", "jdbc:example://h:5000/DB:", "jdbc:pg://h/db?a=1&"],
                        ["", ";user=x", " dbname=d", "&ssl=true"], _as_is),
    "listed parameter": ("(host=h,user=x,password=SECRET)", "(host=h,user=x,password=***)", _without(";&'\"\\{,)"),
                         ["", "jdbc:mysql://"], ["", "/db", ",(host=h2)/db failed"], _as_is),
    "quoted parameter": ("pwd='SECRET'", "pwd=***", _without("'") + " ", ["", "x;", "host=h "],
                         ["", " dbname=d", ";user=x"], _escaped("\\")),
    "libpq quoted": ("host=h password='SECRET' dbname=d", "host=h password=*** dbname=d", _PRINTABLE + " ",
                     ["", "x;", "option "], ["", "\nnext=1", " is invalid"], _escaped("\\", "'")),
    "double quoted": ('password="SECRET"', "password=***", _PRINTABLE + " ", ["", "x;", "{"],
                      ["", ";user=u", ", user=monitor}"], _escaped("\\", '"')),
    # in a text that a single quote opened, a single quote that would end it as JSON or a repr ends it (LIMITS)
    "double quoted in single quotes": ('password="SECRET"', "password=***", _without("'") + " ", ["'", "option '"],
                                       ["'", "' is invalid"], _escaped("\\", '"')),
    "after any separator": ("password=SECRET", "password=***", _without(";&'\"\\{,)}]"),
                            ["{", "[", "JAVA_OPTS=-D", "option '", '{"dsn": "', "/"], ["", " and", "' is invalid", '"}'],
                            _as_is),
    "java properties": ("{password=SECRET, user=monitor}", "{password=***, user=monitor}", _without(";&'\"\\{,}"),
                        ["", "Connection properties: "], ["", " refused"], _as_is),
    "java properties, last": ("{user=monitor, password=SECRET}", "{user=monitor, password=***}",
                              _without(";&'\"\\{,}"), ["", "Connection properties: ", "(a=1) "], ["", " refused"],
                              _as_is),
    "escaped quotes": ('password=\\"SECRET\\"', "password=***", _without('"\\') + " ", ['{"dsn": "host=h ', "x;"],
                       ['"}', " dbname=d"], _as_is),
    # "}" stands doubled in a braced value
    "braced parameter": ("PWD={SECRET}", "PWD=***", _PRINTABLE + " ", ["", "Driver={ODBC};Server=h;"], ["", ";UID=me"],
                         lambda secret: secret.replace("}", "}}")),
    "oracle": ("jdbc:oracle:thin:scott/SECRET@h:1521:orcl", "jdbc:oracle:thin:scott/***@h:1521:orcl",
               _without("'\""), ["", "url "], ["", " refused"], _as_is),
    # lists opened and closed before the key, a secret's list still open
    "java properties after brackets": ("{url=jdbc:mysql://(host=db,port=3306)/credit, opts=[a, (b)], password=SECRET, "
                                       "user=monitor}",
                                       "{url=jdbc:mysql://(host=db,port=3306)/credit, opts=[a, (b)], password=***, "
                                       "user=monitor}", _without(";&'\"\\{,}"), ["", "Connection properties: "],
                                       ["", " refused"], _as_is),
    "list after brackets": ("[a=(1,2), {b=2}, token=SECRET]", "[a=(1,2), {b=2}, token=***]", _without(";&'\"\\{,]"),
                            ["", "values "], ["", " refused"], _as_is),
    # blanks around "=": a tab as JSON or a repr escapes it, Unicode spaces
    "escaped tabs": ("keyStorePassword\\t=\\tSECRET", "keyStorePassword\\t=\\t***", _without(";&'\"\\{"),
                     ['{"conf": "spark.ssl.', "'", "KeyError: 'x;"], ['"}', "'", ""], _as_is),
    "unicode blanks": ("password\u2009=\xa0SECRET", "password\u2009=\xa0***", _without(";&'\"\\{"),
                       ["", "x;", "host=h\u3000"], ["", ";user=x", "\xa0dbname=d"], _as_is),
    "unit separators": ("password\x1f=\x1fSECRET", "password\x1f=\x1f***", _without(";&'\"\\{"),
                        ["", "x;", "host=h\x1f"], ["", ";user=x", "\x1fdbname=d"], _as_is),
    # a secret of blanks only, as JSON or a repr escapes them
    "escaped blanks only": ("pwd=SECRET", "pwd=***", "txu", ["", "x;", "{a=1, "], ["", ";user=m", "&ssl=true"],
                            lambda secret: "".join({"t": "\\t", "x": "\\xa0", "u": "\\u3000"}[c] for c in secret)),
    # brackets inside a URL's or an Oracle secret, before a list entry whose value holds closing brackets
    "url secret before a list entry": ("{url=jdbc:mysql://monitor:SECRET@db/credit, password=S3c)r3t]Tail, user=m}",
                                       "{url=jdbc:mysql://monitor:***@db/credit, password=***, user=m}",
                                       _without("/?#'\"\\"), ["", "Connection properties: "], ["", " refused"],
                                       _as_is),
    "oracle secret before a list entry": ("[url=jdbc:oracle:thin:u/SECRET@h:1521:o, token=S3c)r3t}Tail]",
                                          "[url=jdbc:oracle:thin:u/***@h:1521:o, token=***]", _without("'\""),
                                          ["", "values "], ["", " refused"], _as_is),
    # a quoted note (no secret, kept) holding brackets, before a list entry whose value holds closing brackets
    "quoted note before a list entry": ("{note='SECRET', password=S3c)r3t]Tail, user=m}",
                                        "{note='SECRET', password=***, user=m}", _PRINTABLE + " ",
                                        ["", "Connection properties: "], ["", " refused"], _escaped("\\", "'")),
    "double-quoted note in a list": ('[note="SECRET", token=S3c)r3t}Tail]', '[note="SECRET", token=***]',
                                     _PRINTABLE + " ", ["", "values "], ["", " refused"], _escaped("\\", '"')),
    "escaped quoted note in a list": ('{note=\\"SECRET\\", password=S3c)r3t]Tail}', '{note=\\"SECRET\\", password=***}',
                                      _without('"\\') + " ", ['{"a": "'], ['"}'], _as_is),
}

# Blanks around "=" as JSON and a repr (a KeyError's message is its key's repr) escape them, for every kind of space
# but a line's end.
_SPACES = {"no-break": "\xa0", "en": "\u2002", "thin": "\u2009", "ideographic": "\u3000", "narrow no-break": "\u202f",
           "unit separator": "\x1f"}
_ESCAPES = {"JSON": (lambda text: json.dumps(text)[1:-1], ['{"dsn": "host=h ', '"'], ['"}', ' dbname=d"']),
            "repr": (lambda text: repr(text)[1:-1], ["'", "{'dsn': 'x;", "KeyError: '"], ["'", "'}"])}
for _name, _space in _SPACES.items():
    for _form, (_escape, _before, _after) in _ESCAPES.items():
        RANDOM[f"{_name} space, {_form}"] = (_escape(f"password{_space}={_space}SECRET"),
                                             _escape(f"password{_space}={_space}***"), _without(";&'\"\\{"),
                                             _before, _after, _as_is)

# Shapes that the strings of a structure (dicts, lists and tuples written as JSON or a repr) hold, each written so
# that inside JSON or a repr it reads as its text alone does (no libpq escape, which JSON or a repr escapes once more,
# and no line's end: see LIMITS): name: (the text with SECRET where the secret stands, the characters the secret may
# hold after "S3c", how the shape writes a secret). Closers of other lists, "=", a backslash last and characters
# that JSON's ensure_ascii escapes included.
_WIDE = "\xe9\u0100\U0001f600"
IN_STRUCTURES = {
    "plain": ("x;password=SECRET", _without(";&'\"\\{,)}]") + _WIDE, _as_is),
    "plain, a backslash last": ("password=SECRET\\", _without(";&'\"\\{,)}]") + _WIDE, _as_is),
    "java properties": ("{user=monitor, password=SECRET}", _without(";&'\"\\{,}") + _WIDE, _as_is),
    "mysql": ("jdbc:mysql://(host=h,user=x,password=SECRET)/db", _without(";&'\"\\{,)") + _WIDE, _as_is),
    "list": ("[a=1, token=SECRET]", _without(";&'\"\\{,]") + _WIDE, _as_is),
    "quoted": ("host=h password='SECRET' dbname=d", _without("'\\") + " " + _WIDE, _as_is),
    "double quoted": ('x;password="SECRET";user=u', _without('"\\') + " " + _WIDE, _as_is),
    "quoted, unclosed, a backslash last": ("pwd='SECRET\\", _without("'\"\\") + " " + _WIDE, _as_is),
    "quoted in a text quoted alike": ("connecting with 'host=h password='SECRET' dbname=d'",
                                      _without("'\"\\") + " " + _WIDE, _as_is),
    "double quoted in a text quoted alike": ('connecting with "host=h password="SECRET" dbname=d"',
                                             _without("'\"\\") + " " + _WIDE, _as_is),
    "double quoted in single quotes": ("option 'password=\"SECRET\"' is invalid", _without("'\"\\") + " " + _WIDE,
                                       _as_is),
    "braced": ("Server=h;PWD={SECRET};UID=me", _PRINTABLE + " " + _WIDE, lambda secret: secret.replace("}", "}}")),
    "escaped blanks": ("password\xa0=\u3000SECRET", _without(";&'\"\\{,)}]") + _WIDE, _as_is),
    "url": ("postgresql://monitor:SECRET@db:5432/credit", _without("/?#'\"\\=") + _WIDE, _as_is),
    "oracle": ("jdbc:oracle:thin:scott/SECRET@h:1521:orcl", _without("'\"\\=") + _WIDE, _as_is),
}

# The characters of strings without a secret (no letter of a secret's name, no "@"): "=", quotes, brackets,
# backslashes and blanks anywhere, also last. Such a string comes out of JSON or a repr as it was written, and so do
# the strings after it.
ORDINARY_CHARACTERS = "=\"' \\()[]{},:;/abtux\t\xa0\xe9\u2028"

# A secret's quotes or braces in a template, which the redaction hides with the secret.
_SECRET_PATTERN = re.compile("['\"{]?SECRET['\"}]?")


def shown(secret, template, redacted):
    """The three characters of `secret` that `redacted` holds and the template around the secret (SECRET where it
    stands) does not."""
    kept = template.replace("SECRET", "***") + _SECRET_PATTERN.sub("***", template)
    return [secret[k:k + 3] for k in range(len(secret) - 2)
            if secret[k:k + 3] in redacted and secret[k:k + 3] not in kept]
