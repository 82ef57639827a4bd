# bash completion for kestrix-cli
_kestrix_cli() {
    local cur prev words cword
    _init_completion 2>/dev/null || {
        cur=${COMP_WORDS[COMP_CWORD]}; prev=${COMP_WORDS[COMP_CWORD-1]}
        words=("${COMP_WORDS[@]}"); cword=$COMP_CWORD
    }
    local commands="status positions orders accounts probe-history order-history lookup locate buy sell cancel close quote watch events session doctor tui"
    local actions="destinations list request accept decline"
    local session_actions="start status stop"

    # Find the subcommand (and the locate action) typed so far; program options come first.
    local cmd="" action="" i
    for ((i = 1; i < cword; i++)); do
        case ${words[i]} in
            -c|--config|-b|--broker) ((i++)) ;;
            -*) ;;
            *)
                if [[ -z $cmd ]]; then cmd=${words[i]}
                elif [[ ($cmd == locate || $cmd == session) && -z $action ]]; then action=${words[i]}
                fi ;;
        esac
    done

    case $prev in
        -c|--config) COMPREPLY=($(compgen -f -- "$cur")); return ;;
        -b|--broker) COMPREPLY=($(compgen -W "dxtrade ibkr" -- "$cur")); return ;;
        -o|--output) [[ $cmd == order-history ]] && { COMPREPLY=($(compgen -W "table csv json" -- "$cur")); return; } ;;
        -a|--account|-f|--from|-t|--to|-d|--destination) return ;;
        --limit|--stop|--wait|-q|--quantity) return ;;
        --tif) COMPREPLY=($(compgen -W "day gtc ioc fok" -- "$cur")); return ;;
    esac

    if [[ -z $cmd ]]; then
        if [[ $cur == -* ]]; then
            COMPREPLY=($(compgen -W "-c --config -b --broker --no-session -h --help -V --version" -- "$cur"))
        else
            COMPREPLY=($(compgen -W "$commands" -- "$cur"))
        fi
        return
    fi
    case $cmd in
        order-history)
            COMPREPLY=($(compgen -W "-a --account -f --from -t --to -o --output -h --help" -- "$cur")) ;;
        buy|sell)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--limit --stop --tif -y --yes --dry-run --wait --json -h --help" -- "$cur")) ;;
        cancel)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-y --yes --wait --json -h --help" -- "$cur")) ;;
        close)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-q --quantity -y --yes --wait --json -h --help" -- "$cur")) ;;
        quote)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--wait --json -h --help" -- "$cur")) ;;
        watch)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--depth --trades --json --duration --count -h --help" -- "$cur")) ;;
        events)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--json --duration -h --help" -- "$cur")) ;;
        status|positions|accounts|lookup)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--json -h --help" -- "$cur")) ;;
        doctor)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--login --json -h --help" -- "$cur")) ;;
        orders)
            [[ $cur == -* ]] && COMPREPLY=($(compgen -W "--ids --json -h --help" -- "$cur")) ;;
        locate)
            if [[ -z $action ]]; then
                COMPREPLY=($(compgen -W "$actions -h --help" -- "$cur"))
            elif [[ $action == request && $cur == -* ]]; then
                COMPREPLY=($(compgen -W "-d --destination --json -h --help" -- "$cur"))
            elif [[ $action == destinations || $action == list ]]; then
                COMPREPLY=($(compgen -W "--json -h --help" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
            fi ;;
        session)
            if [[ -z $action ]]; then
                COMPREPLY=($(compgen -W "$session_actions -h --help" -- "$cur"))
            elif [[ $action == start ]]; then
                COMPREPLY=($(compgen -W "--foreground -h --help" -- "$cur"))
            elif [[ $action == status ]]; then
                COMPREPLY=($(compgen -W "--json -h --help" -- "$cur"))
            else
                COMPREPLY=($(compgen -W "-h --help" -- "$cur"))
            fi ;;
        *) [[ $cur == -* ]] && COMPREPLY=($(compgen -W "-h --help" -- "$cur")) ;;
    esac
}
complete -F _kestrix_cli kestrix-cli
