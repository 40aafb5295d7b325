; The benchmark's peer: a silent installer that does the bootstrapper's job
; with the same payload. It unpacks the archive (stored) and the setup program
; (zlib, each file compressed on its own) into a new directory under %TEMP%,
; runs the setup program with --install-archive="<dir>\<archive>" and the
; installer's own arguments, waits, deletes both files and the directory, and
; ends with the setup program's exit code (103 when it cannot be started).
; The CRC check of the installer's data is on, as NSIS ships it. The setup
; program is started with ExecWait, NSIS's own way to run a program and take
; its exit code: a GUI setup program that opens no window (as the
; benchmark's) shows nothing. nsExec::Exec, which also hides a console
; program's window, measured here about 0.2 s slower a run at 36 MiB (five
; runs each), a cost that is no part of the job.
;   makensis -DARCHIVE=FILE -DARCHIVE_NAME=NAME -DSETUP=FILE -DOUTFILE=FILE bench/peer_installer.nsi
Unicode true
SilentInstall silent
RequestExecutionLevel user
CRCCheck on
SetCompressor zlib
OutFile "${OUTFILE}"

!include FileFunc.nsh

Section
  ; A unique name: the temporary file the system makes, turned into a directory.
  GetTempFileName $0
  Delete $0
  ClearErrors
  CreateDirectory $0
  IfErrors 0 +3
    SetErrorLevel 101
    Quit
  SetOutPath $0
  SetCompress off
  File "/oname=${ARCHIVE_NAME}" "${ARCHIVE}"
  SetCompress auto
  File "/oname=setup.exe" "${SETUP}"
  ${GetParameters} $1
  StrCmp $1 "" +2
    StrCpy $1 " $1"
  ClearErrors
  ExecWait '"$0\setup.exe" --install-archive="$0\${ARCHIVE_NAME}"$1' $2
  IfErrors 0 +2
    StrCpy $2 103
  ; Out of the directory, so that it can go.
  SetOutPath $TEMP
  Delete "$0\${ARCHIVE_NAME}"
  Delete "$0\setup.exe"
  RMDir $0
  SetErrorLevel $2
SectionEnd
