#!/usr/bin/env bash
# Makes a throwaway certificate authority and server certificates for the
# stand-in's TLS listener, at test time, into the given directory:
#   ca.pem                  the test authority (the client's trust anchor)
#   server.pem/.key         for "localhost" (and 127.0.0.1), signed by ca
#   other_ca.pem            an authority the client does not trust
#   untrusted.pem/.key      for "localhost", signed by other_ca
#   wrong_name.pem/.key     for "other.invalid", signed by ca
#   expired.pem/.key        for "localhost", signed by ca, expired in 2021
# Nothing made here is ever shipped or built into the library.
#   standin/make_certs.sh <dir>
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out "$1" 2>/dev/null; }

authority() {  # name subject
  key "$1.key"
  openssl req -x509 -new -key "$1.key" -out "$1.pem" -subj "/CN=$2" -days 30 \
    -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
}

ext_for() {  # file san
  printf 'basicConstraints=CA:FALSE\nkeyUsage=digitalSignature\nextendedKeyUsage=serverAuth\nsubjectAltName=%s\n' "$2" >"$1"
}

leaf() {  # name ca san
  key "$1.key"
  openssl req -new -key "$1.key" -out "$1.csr" -subj "/CN=$1" 2>/dev/null
  ext_for "$1.ext" "$3"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -out "$1.pem" -days 30 \
    -extfile "$1.ext" 2>/dev/null
}

authority ca "Orv Test CA"
authority other_ca "Other Test CA"
leaf server ca "DNS:localhost,IP:127.0.0.1"
leaf untrusted other_ca "DNS:localhost,IP:127.0.0.1"
leaf wrong_name ca "DNS:other.invalid"

# An expired certificate needs fixed dates, which only "openssl ca" takes.
key expired.key
openssl req -new -key expired.key -out expired.csr -subj "/CN=expired" 2>/dev/null
ext_for expired.ext "DNS:localhost,IP:127.0.0.1"
mkdir -p ca_db
: >ca_db/index.txt
cat >ca_db/ca.cnf <<CNF
[ca]
default_ca = test_ca
[test_ca]
dir = $PWD/ca_db
database = \$dir/index.txt
new_certs_dir = \$dir
serial = \$dir/serial
default_md = sha256
policy = any
[any]
commonName = supplied
CNF
echo 1000 >ca_db/serial
openssl ca -batch -config ca_db/ca.cnf -cert ca.pem -keyfile ca.key -in expired.csr -out expired.pem \
  -startdate 20200101000000Z -enddate 20210101000000Z -extfile expired.ext -notext >/dev/null 2>&1
rm -f ./*.csr ./*.ext ./*.srl
