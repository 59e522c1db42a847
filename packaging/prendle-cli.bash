# bash completion for prendle-cli: commands, each command's options, their values, and
# image files (VDI, VHD, VHDX, VMDK, qcow2, E01, DMG, HDD, raw) for the IMAGE argument.
_prendle_cli() {
    local cur prev words cword
    _init_completion || return

    local commands="info verify cat export volumes list recover mount candidates carve"
    local command="" i
    for ((i = 1; i < cword; i++)); do
        case "${words[i]}" in
            info | verify | cat | export | volumes | list | recover | mount | candidates | carve)
                command="${words[i]}"
                break
                ;;
        esac
    done

    case "$prev" in
        --out)
            _filedir -d
            return
            ;;
        --signatures | --manifest)
            _filedir
            return
            ;;
        --format)
            COMPREPLY=($(compgen -W "jsonl bodyfile csv dfxml" -- "$cur"))
            return
            ;;
        --hash)
            COMPREPLY=($(compgen -W "md5 sha1 sha256 md5,sha1,sha256" -- "$cur"))
            return
            ;;
        --mode)
            COMPREPLY=($(compgen -W "standard advanced deep" -- "$cur"))
            return
            ;;
        --fs)
            COMPREPLY=($(compgen -W "ntfs fat16 fat32 exfat ext hfsplus xfs btrfs" -- "$cur"))
            return
            ;;
        --volume | --start | --end | --limit | --candidate | --cluster | --heap | --path)
            return
            ;;
    esac

    if [[ -z "$command" ]]; then
        if [[ "$cur" == -* ]]; then
            COMPREPLY=($(compgen -W "--help --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi

    local options="--help"
    case "$command" in
        info | verify) options+=" --json" ;;
        cat) options+=" --volume" ;;
        export) options+=" --out" ;;
        volumes) options+=" --gpt --mbr --advanced --start --end --no-skip --json" ;;
        list) options+=" --volume --mode --fs --limit --candidate --cluster --heap --json --format --hash" ;;
        recover) options+=" --out --volume --mode --fs --path --restore-names --limit --candidate --cluster --heap --manifest --hash" ;;
        mount) options+=" --volume --mode --fs --allow-other --single-thread --debug" ;;
        candidates) options+=" --volume --fs --limit" ;;
        carve) options+=" --out --volume --signatures --json" ;;
    esac
    if [[ "$cur" == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
        return
    fi
    # mount: after the image, the mount point is a folder.
    if [[ "$command" == mount && $cword -ge 3 && "${words[cword - 1]}" != -* ]]; then
        _filedir
        return
    fi
    _filedir '@(vdi|VDI|vhd|VHD|vhdx|VHDX|vmdk|VMDK|qcow2|QCOW2|img|IMG|raw|RAW|dd|bin|E01|e01|s01|dmg|DMG|hdd|HDD|hds|001|000|aa)'
}
complete -F _prendle_cli prendle-cli
