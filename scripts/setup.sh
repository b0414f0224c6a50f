#!/usr/bin/env bash
# Installs what the build and the tests need, and only what is missing: Debian packages (compiler cache, Eigen,
# clang-format for the format check, a Java runtime for local Spark, the PostgreSQL server and the SQLite and
# PostgreSQL JDBC drivers that the batch jobs read and write through), the virtual environment and the pinned Python
# packages.
set -euo pipefail
cd "$(dirname "$0")/.."
VENV=${VENV:-.venv}

missing=()
for pkg in ccache libeigen3-dev clang-format postgresql libpostgresql-jdbc-java libxerial-sqlite-jdbc-java; do
  dpkg -s "$pkg" >/dev/null 2>&1 || missing+=("$pkg")
done
command -v java >/dev/null 2>&1 || missing+=(openjdk-17-jre-headless)
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

[ -x "$VENV/bin/python" ] || python3 -m venv "$VENV"
stamp="$VENV/.requirements.sha"
want=$(cat requirements/*.txt | sha256sum | cut -d' ' -f1)
if [ "$(cat "$stamp" 2>/dev/null)" != "$want" ]; then
  "$VENV/bin/pip" install -q --disable-pip-version-check -r requirements/build.txt -r requirements/test.txt
  echo "$want" > "$stamp"
fi

# The public data sets of the examples, in a cache outside the source tree (nothing to do once it is filled).
"$VENV/bin/python" scripts/fetch_public_data.py
