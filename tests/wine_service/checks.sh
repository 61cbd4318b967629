# The checks both wine scripts use; sourced. `scm` needs $scm_exe.

source "$(dirname "${BASH_SOURCE[0]}")/../../script/lib/wine.sh"

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

# value KEY TEXT: the value of the first KEY=value line of TEXT.
value() {
  sed -n "s/^$1=//p" <<<"$2" | head -n 1
}

expect_eq() {
  local what=$1 got=$2 want=$3
  [[ $got == "$want" ]] || fail "$what: got '$got', want '$want'"
  echo "ok: $what = $want"
}

# expect_listening WHAT FILE: a helper started in the background has written "listening" to FILE
# within 10 s.
expect_listening() {
  local _
  for _ in $(seq 100); do
    [[ -s $2 ]] && break
    sleep 0.1
  done
  [[ $(cat "$2") == listening ]] || fail "$1: $(cat "$2")"
}

scm() {
  wine "$scm_exe" "$@" </dev/null
}

# Under wine the listener is a Linux socket bound without SO_REUSEADDR, so the server side's
# TIME-WAIT connections of an earlier run on 47890 make the bind fail (Windows would allow it).
wait_for_quiet_port() {
  local i
  for i in $(seq 120); do
    [[ -z $(ss -Htan 'sport = :47890' 2>/dev/null) ]] && return 0
    ((i == 1)) && echo "note: waiting for earlier connections on port 47890 to leave TIME-WAIT"
    sleep 1
  done
  fail "port 47890 still has connections: $(ss -tan 'sport = :47890')"
}
