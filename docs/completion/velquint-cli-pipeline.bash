# bash completion for velquint-cli-pipeline: command words, each command's options, folders
# after --repo, and job ids from the job store after --id (schedule ids too after kill and jump).

# The runner home, by the client's own rule: VQ_RUNNER_HOME; else LOCALAPPDATA followed by
# \velquint\runner as is; else, on POSIX, $HOME/.velquint/runner; else "." and \velquint\runner.
_velquint_cli_pipeline_home() {
    if [ -n "${VQ_RUNNER_HOME:-}" ]; then
        printf '%s' "$VQ_RUNNER_HOME"
    elif [ -n "${LOCALAPPDATA+set}" ]; then
        printf '%s\\velquint\\runner' "$LOCALAPPDATA"
    elif [ -n "${HOME:-}" ]; then
        printf '%s/.velquint/runner' "$HOME"
    else
        printf '.\\velquint\\runner'
    fi
}

# The ids of the jobs in the given states, each ended by a NUL byte; "schedules" stands for the
# ids of the schedules, which kill removes and jump gives a priority.
_velquint_cli_pipeline_ids() {
    local home state record id folder
    home=$(_velquint_cli_pipeline_home)
    for state in "$@"; do
        folder=$home/jobs/$state
        [ "$state" = schedules ] && folder=$home/schedules
        for record in "$folder"/*.json; do
            [ -e "$record" ] || continue
            id=${record##*/}
            printf '%s\0' "${id%.json}"
        done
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
            # Only a queued or running job can be killed or moved forward, and a schedule
            # removed or given a priority; the others take any job.
            local states="starting running done failed killed"
            case ${COMP_WORDS[1]} in
                kill | jump) states="starting running schedules" ;;
            esac
            # Ids are file names from the job store, which anybody may have planted: compare
            # prefixes only (compgen -W would expand $(...) and backquotes in them), and insert
            # each quoted, so that the command line takes it as one word and runs nothing in it.
            local id quoted
            while IFS= read -r -d '' id; do
                printf -v quoted '%q' "$id"
                [[ $id == "$cur"* || $quoted == "$cur"* ]] && COMPREPLY+=("$quoted")
            done < <(_velquint_cli_pipeline_ids $states)
            return ;;
        --repo)
            # Folders, one level at a time: readline quotes what it inserts and adds the "/"
            # (-o filenames), so a name with blanks or other special characters stays one word.
            compopt -o filenames 2>/dev/null
            local folder
            while IFS= read -r folder; do
                COMPREPLY+=("$folder")
            done < <(compgen -d -- "$cur")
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
