#!/usr/bin/env bash
# install_test.sh BUILD STAGE README: installs BUILD with the prefix STAGE and
# checks what landed: the metadata binary (executable, the one just built)
# and the systemd unit (ExecStart naming the staged binary, the settings the
# README lists, the key and certificate folders, the working directory, a
# SIGTERM stop with a bound, no secret values, its own user, a descriptor
# limit, writes only to its working directory, whose key folders certs/ and
# .creds/ stay read-only), then systemd-analyze verify and its security
# rating (at most 3.0, "OK") when the machine has it; and the sample settings
# file installed as documentation, not in the unit folder (a line for every
# variable the README lists and every one the sources read, no secret
# values).
set -euo pipefail
build=$1 stage=$2 readme=$3
fail=0
bad() { echo "FAIL: $*" >&2; fail=1; }

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >"$stage.log" 2>&1 || { cat "$stage.log" >&2; exit 1; }

bin=$stage/bin/metadata
unit=$stage/lib/systemd/system/orvex-metadata.service
[ -x "$bin" ] || bad "no executable $bin"
[ -f "$unit" ] || { bad "no unit $unit"; exit 1; }
cmp -s "$bin" "$build/src/microservices/metadata/metadata" || bad "$bin is not the binary of $build"

# key=value of the [Service] section (first value of a key; all Environment=).
service() { sed -n '/^\[Service\]/,/^\[/p' "$unit" | grep -v '^[[:space:]]*#'; }
value() { service | sed -n "s/^$1=//p" | head -1; }

[ "$(value ExecStart)" = "$bin" ] || bad "ExecStart is '$(value ExecStart)', not $bin"
[ "$(value KillSignal)" = SIGTERM ] || bad "KillSignal is '$(value KillSignal)'"
stop=$(value TimeoutStopSec)
case $stop in '' | *[!0-9]*) bad "TimeoutStopSec '$stop' is not a number of seconds" ;;
  *) [ "$stop" -gt 60 ] || bad "TimeoutStopSec $stop does not outlast the 60 s reply write" ;;
esac
[ "$(value WorkingDirectory)" != "" ] || bad "no WorkingDirectory (the certs/ folder is read below it)"
[ "$(value EnvironmentFile)" != "" ] || bad "no EnvironmentFile for the secrets"
grep -q '/etc/opt/zantor/orvex/certs' "$unit" || bad "the key folder /etc/opt/zantor/orvex/certs is not named"
for f in certs/rootCAs/SSCert.pem certs/servercert.pem certs/serverkey.pem; do
  grep -q "$f" "$unit" || bad "the TLS file $f is not named"
done
grep -q '^\[Install\]' "$unit" && grep -q '^WantedBy=' "$unit" || bad "no [Install] WantedBy="
# Every variable the README says the service reads is named in the unit.
vars=$(sed -n '/^The service reads/,/^$/p' "$readme" | grep -o '`[A-Z_][A-Z_]*`' | tr -d '`' | sort -u)
[ -n "$vars" ] || bad "no variables found in $readme"
for v in $vars; do grep -q "\b$v\b" "$unit" || bad "the unit does not name $v"; done
# No secret is given a value in the unit itself.
if service | grep -Eq '^Environment=.*(PASSWORD|PASS)='; then bad "a password is set in the unit"; fi
if grep -q '@[A-Z_]*@' "$unit"; then bad "an unreplaced placeholder: $(grep -o '@[A-Z_]*@' "$unit" | head -1)"; fi

# Its own user, a descriptor limit, and no root.
[ -n "$(value User)" ] && [ "$(value User)" != root ] || bad "the unit runs as '$(value User)', not a user of its own"
[ -n "$(value Group)" ] || bad "no Group="
case $(value LimitNOFILE) in '' | *[!0-9]*) bad "LimitNOFILE '$(value LimitNOFILE)' is not a count" ;;
  *) [ "$(value LimitNOFILE)" -ge 65536 ] || bad "LimitNOFILE $(value LimitNOFILE) is below 65536" ;;
esac
[ "$(value ReadWritePaths)" = "$(value WorkingDirectory)" ] || bad "it may write '$(value ReadWritePaths)', not only its working directory"
[ "$(service | grep -c '^ReadWritePaths=')" = 1 ] || bad "more than one ReadWritePaths= line"
# The folders of keys below the writable one are read-only ("-": optional).
readonly_paths=" $(service | sed -n 's/^ReadOnlyPaths=//p' | tr '\n' ' ' | sed 's/\(^\| \)-/\1/g') "
for p in /etc/opt/zantor/orvex "$(value WorkingDirectory)/certs" "$(value WorkingDirectory)/.creds"; do
  case $readonly_paths in *" $p "*) ;; *) bad "ReadOnlyPaths= does not name $p (it holds keys the service only reads)" ;; esac
done

# The sample settings file with the documentation (systemd ignores it in the
# unit folder): every variable the README lists and every one the service's
# sources read, each secret without a value.
env_sample=$stage/share/doc/orvex-metadata/metadata.env
[ ! -e "$stage/lib/systemd/system/metadata.env" ] || bad "a sample metadata.env in the unit folder, where systemd ignores it"
read_vars=$(grep -rhoE '(getenv|Env)\("[A-Z_]+"' "$(dirname "$readme")/src" | sed 's/.*("\([A-Z_]*\)"/\1/' | sort -u)
[ -n "$read_vars" ] || bad "no variables found in the sources"
if [ -f "$env_sample" ]; then
  for v in $(printf '%s\n' $vars $read_vars | sort -u); do
    grep -q "^#\?$v=" "$env_sample" || bad "the sample metadata.env has no line for $v"
  done
  for secret in ZK_PASSWORD DB_PASS; do
    if grep -Eq "^#?$secret=.+" "$env_sample"; then bad "the sample metadata.env gives $secret a value"; fi
  done
  grep -q "$(value EnvironmentFile | sed 's/^-//')" "$env_sample" || bad "the sample does not say where it goes"
else
  bad "no sample settings file $env_sample"
fi

if command -v systemd-analyze >/dev/null 2>&1; then
  if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1); then
    bad "systemd-analyze verify: $out"
  elif [ -n "$out" ]; then
    bad "systemd-analyze verify warns: $out"
  fi
  # The hardening as systemd rates it: "OK" is an exposure of 3.0 or less
  # (out of 10; the unit without hardening rates 9.6 "UNSAFE").
  rating=$(systemd-analyze security --offline=yes --no-pager "$unit" 2>&1 | sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\) \([A-Z]*\).*/\1 \2/p')
  case $rating in
    '') bad "systemd-analyze security gave no rating" ;;
    *) awk -v r="${rating% *}" 'BEGIN { exit !(r <= 3.0) }' || bad "systemd-analyze security rates the unit $rating (above 3.0)" ;;
  esac
  echo "systemd-analyze security: $rating"
else
  echo "systemd-analyze not on this machine: the field checks above stand alone"
fi
[ $fail = 0 ] && echo "installed and checked: $bin, $unit"
exit $fail
