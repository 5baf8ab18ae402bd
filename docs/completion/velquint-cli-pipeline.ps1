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
        $runnerHome = $env:VQ_RUNNER_HOME
        if (-not $runnerHome) {
            $local = if ($null -ne $env:LOCALAPPDATA) { $env:LOCALAPPDATA } else { '.' }
            $runnerHome = "$local\velquint\runner"
        }
        $candidates = Get-ChildItem -Path (Join-Path $runnerHome 'jobs\*\*.json') -ErrorAction SilentlyContinue |
            ForEach-Object { $_.BaseName }
    } else {
        $candidates = switch ($elements[1]) {
            'run' { @('--repo', '--agent', '--args', '--priority', '--schedule', '-e') }
            'wait' { @('--id', '--timeout') }
            { $_ -in 'log', 'peek' } { @('--id', '--tail', '--full') }
            'jump' { @('--id', '--priority') }
            'kill' { @('--id') }
            default { @() }
        }
    }
    $candidates | Where-Object { $_ -like "$wordToComplete*" } | ForEach-Object {
        [System.Management.Automation.CompletionResult]::new($_, $_, 'ParameterValue', $_)
    }
}
