# Sourced by the scripts that need root for one step.
#
# as_root HINT COMMAND... runs COMMAND as root: at once when we are root, else
# through sudo, which asks for the password at most once, and not at all
# where sudo needs none (NOPASSWD), even without a terminal. DEBIAN_FRONTEND
# goes along (sudo would drop it), so debconf never stops to ask. Without sudo, or when
# sudo refuses, it says what to run as root (HINT) and fails.
as_root() {
  local hint=$1
  shift
  if [ "$(id -u)" -eq 0 ]; then
    env DEBIAN_FRONTEND=noninteractive "$@"
    return
  fi
  local why="sudo is not installed"
  if command -v sudo >/dev/null; then
    # Asking first tells a refusal apart from a failure of the command. -n
    # asks nothing, so a user whom sudo lets in without a password is let in
    # without a terminal too; -v would ask one wherever any of the user's
    # sudoers entries wants a password. Only when -n is not enough is the
    # password asked for.
    if sudo -n true 2>/dev/null || sudo -v; then
      sudo env DEBIAN_FRONTEND=noninteractive "$@"
      return
    fi
    why="sudo refused"
  fi
  cat >&2 <<TEXT
$(basename "$0"): this step needs root, and $why. Run as root (for example
after 'su -', or ask your administrator):
  $hint
then try again.
TEXT
  return 1
}
