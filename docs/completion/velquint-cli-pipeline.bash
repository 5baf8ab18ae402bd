# bash completion for velquint-cli-pipeline: command words, each command's options, and job ids
# from the job store after --id.

_velquint_cli_pipeline_ids() {
    local home=${VQ_RUNNER_HOME:-}
    # The client's own rule: LOCALAPPDATA (or "." when unset), then \velquint\runner as is.
    [ -n "$home" ] || home="${LOCALAPPDATA-.}\\velquint\\runner"
    local record id
    for record in "$home"/jobs/*/*.json; do
        [ -e "$record" ] || continue
        id=${record##*/}
        printf '%s\n' "${id%.json}"
    done
}

_velquint_cli_pipeline() {
    local cur=${COMP_WORDS[COMP_CWORD]}
    local prev=${COMP_WORDS[COMP_CWORD - 1]}
    local words="run jump kill log peek wait runs status stats cron-register cron-status
        cron-remove cleanup purge"
    COMPREPLY=()
    if [ "$COMP_CWORD" -eq 1 ]; then
        COMPREPLY=($(compgen -W "$words" -- "$cur"))
        return
    fi
    case $prev in
        --id)
            # Ids are file names from the job store, which anybody may have planted: compare
            # prefixes only, since compgen -W would expand $(...) and backquotes in them.
            local id
            while IFS= read -r id; do
                [[ $id == "$cur"* ]] && COMPREPLY+=("$id")
            done < <(_velquint_cli_pipeline_ids)
            return ;;
        --repo)
            COMPREPLY=($(compgen -d -- "$cur"))
            return ;;
        --agent)
            COMPREPLY=($(compgen -c -- "$cur"))
            return ;;
        --tail | --timeout | --priority | --args | --schedule | -e | --data)
            return ;;
    esac
    local options
    case ${COMP_WORDS[1]} in
        run) options="--repo --agent --args --priority --schedule -e" ;;
        wait) options="--id --timeout" ;;
        log) options="--id --tail --full --follow" ;;
        peek) options="--id --tail --follow" ;;
        jump) options="--id --priority" ;;
        kill) options="--id" ;;
        *) options="" ;;
    esac
    COMPREPLY=($(compgen -W "$options" -- "$cur"))
}

complete -F _velquint_cli_pipeline velquint-cli-pipeline
