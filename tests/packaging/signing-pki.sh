#!/usr/bin/env bash
# Makes a throw-away certificate authority in DIR for the signing tests, with:
#   ca.pem                the authority (trust anchor for osslsigncode verify -CAfile)
#   signer.pem/.key       a code-signing certificate and its key (PEM, key encrypted with the
#                         password in password.txt); signer-chain.pem = signer + authority
#   signer.p12            the same as PKCS#12, with the same password
#   expired.p12           a code-signing certificate that ended in 2021
#   server.p12            a certificate for TLS servers, not for code signing
#   tsa.pem/.key, tsa.cnf a time-stamping authority for `openssl ts -reply -config tsa.cnf`
#   wrong-password.txt    a password that opens none of them
#   token/softhsm2.conf   where softhsm2 is installed: a software token "kelvane" holding the
#                         signer's key and certificate (object "signer"), its PIN in pin.txt
#
#   signing-pki.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
mkdir -p ca
: > ca/index.txt
echo 1000 > ca/serial
printf 'kelvane test signing\n' > password.txt
printf 'not the password\n' > wrong-password.txt

cat > ca.cnf <<CNF
[ ca ]
default_ca = test_ca
[ test_ca ]
dir = $PWD/ca
database = \$dir/index.txt
serial = \$dir/serial
new_certs_dir = \$dir
certificate = $PWD/ca.pem
private_key = $PWD/ca.key
default_md = sha256
policy = anything
unique_subject = no
copy_extensions = none
[ anything ]
commonName = supplied
organizationName = optional
[ authority ]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[ code_signing ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,codeSigning
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ tls_server ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
[ time_stamping ]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = critical,timeStamping
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
CNF

quiet() { "$@" > /dev/null 2>&1 || { echo "signing-pki: failed: $*" >&2; "$@"; exit 1; }; }

quiet openssl req -x509 -new -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 3650 \
    -subj "/O=Kelvane tests/CN=Kelvane Test Root" -config ca.cnf -extensions authority

# NAME EXTENSIONS [START END]: a key and a certificate signed by the authority.
issue() {
    local name="$1" extensions="$2" dates=(-days 825)
    [ $# -lt 4 ] || dates=(-startdate "$3" -enddate "$4")
    quiet openssl req -new -newkey rsa:2048 -nodes -keyout "$name.plain.key" -out "$name.csr" \
        -subj "/O=Kelvane tests/CN=Kelvane Test $name"
    quiet openssl ca -batch -config ca.cnf -extensions "$extensions" -in "$name.csr" \
        -out "$name.pem" -notext "${dates[@]}"
    quiet openssl pkcs12 -export -in "$name.pem" -inkey "$name.plain.key" -certfile ca.pem \
        -out "$name.p12" -passout file:password.txt -name "$name"
}
issue signer code_signing
issue expired code_signing 200101000000Z 210101000000Z
issue server tls_server
issue tsa time_stamping
quiet openssl pkey -in signer.plain.key -out signer.key -aes256 -passout file:password.txt
cat signer.pem ca.pem > signer-chain.pem
cat tsa.pem ca.pem > tsa-chain.pem

cat > tsa.cnf <<CNF
[ tsa ]
default_tsa = test_tsa
[ test_tsa ]
dir = $PWD
serial = \$dir/tsa-serial
signer_cert = \$dir/tsa.pem
certs = \$dir/ca.pem
signer_key = \$dir/tsa.plain.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ordering = no
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
CNF
echo 01 > tsa-serial

# A hardware token stands in for a deployer's: softhsm2, PIN in pin.txt.
if command -v softhsm2-util > /dev/null && command -v pkcs11-tool > /dev/null; then
    mkdir -p token/objects
    printf 'directories.tokendir = %s/token/objects\nobjectstore.backend = file\n' "$PWD" \
        > token/softhsm2.conf
    printf '4321\n' > pin.txt
    export SOFTHSM2_CONF="$PWD/token/softhsm2.conf"
    quiet softhsm2-util --init-token --free --label kelvane --pin 4321 --so-pin 87654321
    quiet openssl pkcs8 -topk8 -nocrypt -in signer.plain.key -out signer.pk8
    quiet softhsm2-util --import signer.pk8 --token kelvane --label signer --id 01 --pin 4321
    quiet openssl x509 -in signer.pem -outform DER -out signer.der
    quiet pkcs11-tool --module /usr/lib/softhsm/libsofthsm2.so --token-label kelvane --login \
        --pin 4321 --write-object signer.der --type cert --id 01 --label signer
fi
