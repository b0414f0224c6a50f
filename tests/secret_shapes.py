"""The shapes in which a text quotes a connection secret: (text, the text with the secret redacted). Every secret
here holds "S3c" and no redacted text does, so a check for "S3c" finds a leak of any of them, whole or its tail."""

SHAPES = [
    # the value of a parameter named like a password, up to the next separator, blank or quote
    ("jdbc:sqlite:/data;password=S3cr3t-token", "jdbc:sqlite:/data;password=***"),
    ("path to '/data;password=S3cr3t/credit.db': missing", "path to '/data;password=***': missing"),
    ("jdbc:postgresql://h:5432/db?password=S3cr3t", "jdbc:postgresql://h:5432/db?password=***"),
    ("jdbc:postgresql://h/db?user=me&password=S3cr3t&ssl=true", "jdbc:postgresql://h/db?user=me&password=***&ssl=true"),
    ("Server=h;UID=me;PWD=S3cr3t;", "Server=h;UID=me;PWD=***;"),
    ("x?a=1&db_passwd=S3cr3t x", "x?a=1&db_passwd=*** x"),
    # Db2: the first property after ":"
    ("jdbc:db2://h:50000/DB:password=S3cr3t;user=x;", "jdbc:db2://h:50000/DB:password=***;user=x;"),
    # blanks after the separator and around "=", a tab after "="
    ("jdbc:db2://h:50000/DB:user=x; password = S3cr3t;", "jdbc:db2://h:50000/DB:user=x; password = ***;"),
    ("Server=h;Password=\tS3cr3t;UID=me", "Server=h;Password=\t***;UID=me"),
    # a braced value may hold ";" and "}}"
    ("Server=h;PWD={S3c;r3t};UID=me", "Server=h;PWD=***;UID=me"),
    ("Server=h;PWD={S3c}}r3t};UID=me", "Server=h;PWD=***;UID=me"),
    # MySQL's address form
    ("jdbc:mysql://(host=h,user=x,password=S3cr3t)/db", "jdbc:mysql://(host=h,user=x,password=***)/db"),
    ("jdbc:mysql://(host=h, password=S3cr3t,user=x)/db", "jdbc:mysql://(host=h, password=***,user=x)/db"),
    # the password of a URL's user information, also one holding an "@" or a blank
    ("postgresql://user:S3cr3t@host/db", "postgresql://user:***@host/db"),
    ("jdbc:postgresql://user:S3cr3t@host", "jdbc:postgresql://user:***@host"),
    ("redis://:S3cr3t@cache:6379 failed", "redis://:***@cache:6379 failed"),
    ("engine 'postgresql+psycopg2://monitor:S3cr3t@db:5432/credit'",
     "engine 'postgresql+psycopg2://monitor:***@db:5432/credit'"),
    ("postgresql://user:S3c@r3t@host:5432/db", "postgresql://user:***@host:5432/db"),
    ("postgresql://user:S3c r3t@host:5432/db refused", "postgresql://user:***@host:5432/db refused"),
    ("mysql://root:S3c r3t@localhost failed, ask admin@example.com",
     "mysql://root:***@localhost failed, ask admin@example.com"),
    # Oracle's user/secret@host
    ("jdbc:oracle:thin:scott/S3cr3t@//h:1521/svc", "jdbc:oracle:thin:scott/***@//h:1521/svc"),
    ("jdbc:oracle:thin:scott/S3c@r3t@h:1521:orcl", "jdbc:oracle:thin:scott/***@h:1521:orcl"),
    ('jdbc:oracle:thin:scott/"S3c r3t"@h:1521:orcl', "jdbc:oracle:thin:scott/***@h:1521:orcl"),
]
