# Sourced by ansible/tests/end-to-end and tools/wan-bench: sites made of network namespaces, each
# with its own sshd and device-sim, reached from a control namespace over a veth pair. Every
# address exists only on these pairs (169.254.N.1 control side, 169.254.N.2 site side), and
# sites_cleanup ends every process in them and removes them.
#
#   sites_init WORK TAG     keys, sshd's configuration, the control namespace TAG-ctl
#   site_add N              namespace TAG-sN with sshd on 169.254.N.2:22, in WORK/inventory
#   site_sim N OUT ARGS...  (re)starts device-sim ARGS in site N, its output in OUT
#   in_control CMD...       runs CMD in the control namespace with Ansible set up for the sites
#   sites_cleanup

sites_repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

sites_init() {
  sites_work=$1
  sites_tag=$2
  sites_made=()
  sites_sim=()
  # The control namespace's loopback stays down: nothing there needs it, and so 127.0.0.x there
  # can be routed to a site (tools/wan-bench).
  ip netns add "$sites_tag-ctl" || return 1
  sites_made+=("$sites_tag-ctl")
  ssh-keygen -q -t ed25519 -N '' -C site-host -f "$sites_work/host_key"
  ssh-keygen -q -t ed25519 -N '' -C control -f "$sites_work/user_key"
  cp "$sites_work/user_key.pub" "$sites_work/authorized_keys"
  : >"$sites_work/known_hosts"
  # Root logs in with the test's key only; the files live in the test's own folder.
  cat >"$sites_work/sshd_config" <<CONFIG
HostKey $sites_work/host_key
AuthorizedKeysFile $sites_work/authorized_keys
AllowUsers $(id -un)
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
PidFile none
Subsystem sftp internal-sftp
CONFIG
  mkdir -p /run/sshd  # sshd's privilege separation folder, which its service would make
  cat >"$sites_work/inventory" <<INVENTORY
[sites:vars]
ansible_user=$(id -un)
ansible_ssh_private_key_file=$sites_work/user_key
ansible_ssh_common_args='-o UserKnownHostsFile=$sites_work/known_hosts -o StrictHostKeyChecking=yes'
ansible_python_interpreter=/usr/bin/python3

[sites]
INVENTORY
}

site_add() {
  local n=$1 ns=$sites_tag-s$1 address=169.254.$1.2
  ip netns add "$ns"
  sites_made+=("$ns")
  ip link add "$sites_tag-c$n" type veth peer name "$sites_tag-s$n"
  ip link set "$sites_tag-c$n" netns "$sites_tag-ctl"
  ip link set "$sites_tag-s$n" netns "$ns"
  ip -n "$sites_tag-ctl" addr add "169.254.$n.1/30" dev "$sites_tag-c$n"
  ip -n "$ns" addr add "$address/30" dev "$sites_tag-s$n"
  ip -n "$sites_tag-ctl" link set "$sites_tag-c$n" up
  ip -n "$ns" link set "$sites_tag-s$n" up
  ip -n "$ns" link set lo up
  ip netns exec "$ns" /usr/sbin/sshd -D -e -f "$sites_work/sshd_config" -o "ListenAddress=$address" \
    >"$sites_work/sshd-$n.log" 2>&1 &
  for _ in $(seq 100); do
    ip netns exec "$ns" ss -ltn | grep -q "$address:22 " && break
    sleep 0.1
  done
  echo "$address $(cut -d' ' -f1-2 "$sites_work/host_key.pub")" >>"$sites_work/known_hosts"
  echo "site$n ansible_host=$address" >>"$sites_work/inventory"
}

site_sim() {
  local n=$1 out=$2
  shift 2
  if [ -n "${sites_sim[$n]:-}" ]; then
    kill "${sites_sim[$n]}"
    wait "${sites_sim[$n]}" 2>/dev/null || true
  fi
  ip netns exec "$sites_tag-s$n" "$sim" --port 6258 "$@" >"$out" 2>&1 &
  sites_sim[$n]=$!
  for _ in $(seq 100); do
    grep -q listening "$out" && return 0
    sleep 0.1
  done
  echo "device-sim did not start in site $n:"
  cat "$out"
  return 1
}

in_control() {
  mkdir -p "$sites_work/ansible-home" "$sites_work/ansible-tmp"
  touch "$sites_work/ansible.cfg"
  # Ansible's own folders in the test's, and no configuration but these settings.
  ip netns exec "$sites_tag-ctl" env \
    ANSIBLE_CONFIG="$sites_work/ansible.cfg" \
    ANSIBLE_HOME="$sites_work/ansible-home" \
    ANSIBLE_LOCAL_TEMP="$sites_work/ansible-tmp" \
    ANSIBLE_REMOTE_TEMP="$sites_work/ansible-tmp" \
    ANSIBLE_SSH_CONTROL_PATH_DIR="$sites_work/ansible-home/cp" \
    ANSIBLE_COLLECTIONS_PATH="$sites_repo/ansible" \
    ANSIBLE_INVENTORY="$sites_work/inventory" \
    ANSIBLE_RETRY_FILES_ENABLED=false \
    ANSIBLE_NOCOLOR=1 \
    "$@"
}

sites_cleanup() {
  local ns pid
  for ns in "${sites_made[@]}"; do
    # Everything started in them: sshd and its sessions, device-sim, Ansible's ssh masters.
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill "$pid" 2>/dev/null || true; done
  done
  wait 2>/dev/null || true
  for ns in "${sites_made[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
}
