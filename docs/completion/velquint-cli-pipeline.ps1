# PowerShell completion for velquint-cli-pipeline. Load it from your profile:
#   . <path>\velquint-cli-pipeline.ps1
Register-ArgumentCompleter -Native -CommandName 'velquint-cli-pipeline', 'velquint-cli-pipeline.exe' -ScriptBlock {
    param($wordToComplete, $commandAst, $cursorPosition)
    $words = @('run', 'jump', 'kill', 'log', 'peek', 'wait', 'runs', 'status', 'stats',
        'cron-register', 'cron-status', 'cron-remove', 'cleanup', 'purge')
    $elements = @($commandAst.CommandElements | ForEach-Object { $_.ToString() })
    $count = $elements.Count
    if ($wordToComplete -ne '') { $count -= 1 }
    $previous = if ($count -ge 1) { $elements[$count - 1] } else { '' }

    if ($count -le 1) {
        $candidates = $words
    } elseif ($previous -eq '--id') {
        # The client's rule: VQ_RUNNER_HOME; else LOCALAPPDATA and \velquint\runner; else, on
        # Linux and macOS, $HOME/.velquint/runner; else "." and \velquint\runner.
        $runnerHome = $env:VQ_RUNNER_HOME
        if (-not $runnerHome) {
            if ($null -ne $env:LOCALAPPDATA) {
                $runnerHome = "$env:LOCALAPPDATA\velquint\runner"
            } elseif (($IsLinux -or $IsMacOS) -and $env:HOME) {
                $runnerHome = "$env:HOME/.velquint/runner"
            } else {
                $runnerHome = '.\velquint\runner'
            }
        }
        # Only a queued or running job can be killed or moved forward, and a schedule removed
        # or given a priority.
        $folders = @('starting', 'running', 'done', 'failed', 'killed') | ForEach-Object { Join-Path (Join-Path $runnerHome 'jobs') $_ }
        if ($elements[1] -in @('kill', 'jump')) {
            $folders = @($folders[0], $folders[1], (Join-Path $runnerHome 'schedules'))
        }
        # Literal paths: the home and the ids are data, never wildcard patterns.
        $candidates = $folders |
            ForEach-Object { Get-ChildItem -LiteralPath $_ -File -Filter '*.json' -ErrorAction SilentlyContinue } |
            ForEach-Object { $_.BaseName }
    } else {
        $candidates = switch ($elements[1]) {
            'run' { @('--repo', '--agent', '--args', '--priority', '--schedule', '-e') }
            'wait' { @('--id', '--timeout') }
            'log' { @('--id', '--tail', '--full', '--follow') }
            'peek' { @('--id', '--tail', '--follow') }
            'jump' { @('--id', '--priority') }
            'kill' { @('--id') }
            default { @() }
        }
    }
    # Ids come from file names anybody may have planted: match by plain prefix, and insert any
    # text but a plain word single-quoted, so that nothing in it is run or expanded.
    $candidates | Where-Object { $_.StartsWith($wordToComplete, [System.StringComparison]::Ordinal) } | ForEach-Object {
        $text = if ($_ -match '^[A-Za-z0-9._-]+$') { $_ } else { "'" + ($_ -replace '([''\u2018\u2019\u201A\u201B])', '$1$1') + "'" }
        [System.Management.Automation.CompletionResult]::new($text, $_, 'ParameterValue', $_)
    }
}
