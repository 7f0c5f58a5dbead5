      *> One session's road through KESTRILO32, from GnuCOBOL, with only
      *> the installed copybook: a new session id, the session created
      *> from two blocks, its blocks handed back, changed and stored
      *> again, kept fresh, its link data read back, the session
      *> cancelled and every block freed. Ends with return code 0 when
      *> every answer was as expected.
      *>
      *> Build (either way; <prefix> is where KESTRILO is installed):
      *>   cobc -x -fstatic-call -I <prefix>/include road.cob
      *>        -L <prefix>/lib -lkestrilo -Q -Wl,-rpath,<prefix>/lib
      *>   cobc -x -I <prefix>/include road.cob
      *>        and run with COB_PRE_LOAD=<prefix>/lib/libkestrilo.so
      *> Run it in a directory with a KAZWRK.INI naming the state
      *> directory (KAZWRK=/path/to/state).
       IDENTIFICATION DIVISION.
       PROGRAM-ID. road.

       DATA DIVISION.
       WORKING-STORAGE SECTION.
           COPY "kestrilo.cpy".

      *> Blocks below 4 GiB, whose addresses fit the record's 4-byte
      *> fields, come from the library's allocation helper.
       01  BLOCK-SIZE          USAGE BINARY-LONG UNSIGNED VALUE 25000.
       01  HELPER-RESULT       USAGE BINARY-LONG.
       01  OWN-KAZSTD-HANDLE   USAGE BINARY-LONG UNSIGNED.
       01  OWN-KAZSTD-ADDRESS  USAGE BINARY-LONG UNSIGNED.
       01  OWN-KAZST2-HANDLE   USAGE BINARY-LONG UNSIGNED.
       01  OWN-KAZST2-ADDRESS  USAGE BINARY-LONG UNSIGNED.
       01  GOT-HANDLES.
           05  GOT-HANDLE      USAGE BINARY-LONG UNSIGNED OCCURS 4.
       01  GOT-COUNT           PIC 9 VALUE 0.
       01  HANDLE-INDEX        PIC 9.

      *> A 4-byte address made a pointer: NULL moved up by the address.
       01  BLOCK-ADDRESS       USAGE BINARY-LONG UNSIGNED.
       01  BLOCK-POINTER       USAGE POINTER.

       01  SESSION-ID          PIC X(36).
       01  DOING                PIC X(40).
       01  SHOWN               PIC -(10)9.
       01  FAILURES            PIC 99 VALUE 0.

       LINKAGE SECTION.
       01  BLOCK-VIEW          PIC X(25000).

       PROCEDURE DIVISION.
       MAIN-LINE.
      *>   1. A new session id. MOVE SPACES leaves 538976288 (four
      *>   spaces) in every binary field: they are set as numbers.
           MOVE SPACES TO KESTRILO-PARAMETERS
           MOVE 0 TO KP-FIRST-ADDRESS KP-FIRST-HANDLE
               KP-SECOND-ADDRESS KP-SECOND-HANDLE KP-ERROR-NUMBER
           SET KP-FN-GETSESSIONID TO TRUE
           MOVE "getsessionid" TO DOING
           PERFORM CALL-KESTRILO
           MOVE KP-SESSION-ID TO SESSION-ID
           DISPLAY "session id " SESSION-ID

      *>   2. The session created: "L ", the fields the session rules
      *>   read, and two blocks of the host's own.
           CALL "KESTRILO_GLOBALALLOC" USING BLOCK-SIZE
               OWN-KAZSTD-HANDLE OWN-KAZSTD-ADDRESS
               RETURNING HELPER-RESULT
           CALL "KESTRILO_GLOBALALLOC" USING BLOCK-SIZE
               OWN-KAZST2-HANDLE OWN-KAZST2-ADDRESS
               RETURNING HELPER-RESULT
           MOVE OWN-KAZSTD-ADDRESS TO BLOCK-ADDRESS
           PERFORM VIEW-BLOCK
           MOVE "first block, version 1" TO BLOCK-VIEW
           MOVE OWN-KAZST2-ADDRESS TO BLOCK-ADDRESS
           PERFORM VIEW-BLOCK
           MOVE "second block, version 1" TO BLOCK-VIEW

           MOVE SPACES TO KP-DATA-AREA
           SET LINK-NEW-SESSION-WANTED TO TRUE
           MOVE "A" TO LINK-CLASS
           MOVE "EXAMPLE-OWNER" TO LINK-OWNER
           MOVE 0 TO LINK-OWNER-DIGIT
           MOVE 9 TO LINK-SESSION-LIMIT
           MOVE 60 TO LINK-IDLE-MINUTES
           MOVE OWN-KAZSTD-ADDRESS TO LINK-KAZSTD-ADDRESS
           MOVE 25000 TO LINK-KAZSTD-LENGTH
           MOVE OWN-KAZST2-ADDRESS TO LINK-KAZST2-ADDRESS
           SET KP-FN-SETVORTANDATA TO TRUE
           MOVE SESSION-ID TO KP-SESSION-ID
           MOVE "setvortandata (new session)" TO DOING
           PERFORM CALL-KESTRILO

      *>   3. The blocks handed back in new memory.
           PERFORM GET-BLOCKS
           MOVE KP-FIRST-ADDRESS TO BLOCK-ADDRESS
           PERFORM VIEW-BLOCK
           MOVE "first block as stored" TO DOING
           IF BLOCK-VIEW NOT = "first block, version 1"
               PERFORM NOT-AS-EXPECTED
           END-IF

      *>   4. Changed there and stored again from those addresses.
           MOVE "first block, version 2" TO BLOCK-VIEW
           MOVE KP-FIRST-ADDRESS TO LINK-KAZSTD-ADDRESS
           MOVE KP-SECOND-ADDRESS TO LINK-KAZST2-ADDRESS
           SET KP-FN-SETVORTANDATA TO TRUE
           MOVE "setvortandata (store again)" TO DOING
           PERFORM CALL-KESTRILO

      *>   5. Kept fresh.
           SET KP-FN-SETVORTANDATALAST TO TRUE
           MOVE "setvortandataLast" TO DOING
           PERFORM CALL-KESTRILO

      *>   6. The link data read back: getlinkdata answers in
      *>   LINK-ERROR, not in the return code.
           MOVE SPACES TO KP-DATA-AREA
           SET KP-FN-GETLINKDATA TO TRUE
           MOVE "getlinkdata" TO DOING
           PERFORM CALL-KESTRILO
           IF LINK-ERROR NOT = 0 OR LINK-OWNER NOT = "EXAMPLE-OWNER"
               PERFORM NOT-AS-EXPECTED
           END-IF

      *>   7. The changed block comes back.
           PERFORM GET-BLOCKS
           MOVE KP-FIRST-ADDRESS TO BLOCK-ADDRESS
           PERFORM VIEW-BLOCK
           MOVE "first block as changed" TO DOING
           IF BLOCK-VIEW NOT = "first block, version 2"
               PERFORM NOT-AS-EXPECTED
           END-IF

      *>   8. Cancelled.
           SET KP-FN-CANCELSESSION TO TRUE
           MOVE "cancelsession" TO DOING
           PERFORM CALL-KESTRILO

      *>   9. Every block freed: the host's two and getkazstd's four.
           MOVE "KESTRILO_GLOBALFREE" TO DOING
           CALL "KESTRILO_GLOBALFREE" USING OWN-KAZSTD-HANDLE
               RETURNING HELPER-RESULT
           IF HELPER-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
           CALL "KESTRILO_GLOBALFREE" USING OWN-KAZST2-HANDLE
               RETURNING HELPER-RESULT
           IF HELPER-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
           PERFORM VARYING HANDLE-INDEX FROM 1 BY 1
                   UNTIL HANDLE-INDEX > GOT-COUNT
               CALL "KESTRILO_GLOBALFREE"
                   USING GOT-HANDLE(HANDLE-INDEX)
                   RETURNING HELPER-RESULT
               IF HELPER-RESULT NOT = 0 PERFORM NOT-AS-EXPECTED END-IF
           END-PERFORM

           IF FAILURES = 0
               DISPLAY "road complete"
           ELSE
               DISPLAY "road ended with " FAILURES " failures"
           END-IF
           MOVE FAILURES TO RETURN-CODE
           STOP RUN.

      *> getkazstd; the handles are the host's to free. The four block
      *> fields are 0 before the call, so a handle found afterwards is
      *> a block of this call.
       GET-BLOCKS.
           MOVE 0 TO KP-FIRST-ADDRESS KP-FIRST-HANDLE
               KP-SECOND-ADDRESS KP-SECOND-HANDLE
           SET KP-FN-GETKAZSTD TO TRUE
           MOVE "getkazstd" TO DOING
           PERFORM CALL-KESTRILO
           IF KP-FIRST-HANDLE NOT = 0 AND KP-SECOND-HANDLE NOT = 0
               ADD 1 TO GOT-COUNT
               MOVE KP-FIRST-HANDLE TO GOT-HANDLE(GOT-COUNT)
               ADD 1 TO GOT-COUNT
               MOVE KP-SECOND-HANDLE TO GOT-HANDLE(GOT-COUNT)
           ELSE
               PERFORM NOT-AS-EXPECTED
           END-IF.

      *> BLOCK-VIEW over the 25000 bytes at BLOCK-ADDRESS.
       VIEW-BLOCK.
           SET BLOCK-POINTER TO NULL
           SET BLOCK-POINTER UP BY BLOCK-ADDRESS
           SET ADDRESS OF BLOCK-VIEW TO BLOCK-POINTER.

      *> A successful getsessionid or getkazstd leaves the return code
      *> as passed, so it is cleared before every call.
       CALL-KESTRILO.
           MOVE 0 TO KP-RETURN-CODE
           CALL "KESTRILO32" USING KESTRILO-PARAMETERS
           MOVE KP-RETURN-CODE TO SHOWN
           DISPLAY FUNCTION TRIM(DOING) ": return code "
               FUNCTION TRIM(SHOWN)
           IF NOT KP-RC-OK
               DISPLAY "  status text [" KP-STATUS-TEXT "]"
               DISPLAY "  link message [" LINK-MESSAGE(1:60) "]"
               PERFORM NOT-AS-EXPECTED
           END-IF.

       NOT-AS-EXPECTED.
           ADD 1 TO FAILURES
           DISPLAY "NOT AS EXPECTED: " FUNCTION TRIM(DOING).
