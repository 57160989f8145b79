// What a cell and a family link share: the handle, the calls through it, close.
using System;
using Quelvo.Interop;

namespace Quelvo
{
    public abstract class Connection : IDisposable
    {
        protected readonly Library Native = Library.Default;
        readonly WithHandle closeExport;
        readonly string closeName;
        int handle;
        bool closed = true;

        protected Connection(WithHandle closeExport, string closeName)
        {
            this.closeExport = closeExport;
            this.closeName = closeName;
        }

        /// <summary>The library's handle (kept after close, for messages).</summary>
        public int Handle
        {
            get { return handle; }
        }

        public bool IsClosed
        {
            get { return closed; }
        }

        protected void Opened(int result, int openedHandle, string operation)
        {
            if (result == (int)PlcResult.PLC_ALREADY_OPEN) throw new AlreadyOpenException(openedHandle, operation);
            PlcException.Check(result, operation);
            handle = openedHandle;
            closed = false;
        }

        // The library hands a closed link's number out again (it is the socket's), so a
        // closed object must not reach whatever link holds it now.
        protected int LiveHandle(string operation)
        {
            if (closed) throw new PlcInvalidHandleException(operation);
            return handle;
        }

        protected void Command(WithHandle export, string operation)
        {
            PlcException.Check(export(LiveHandle(operation)), operation);
        }

        protected void Write(WithValue export, int value, string operation)
        {
            PlcException.Check(export(LiveHandle(operation), value), operation);
        }

        protected void Write(WithTwoValues export, int number, int value, string operation)
        {
            PlcException.Check(export(LiveHandle(operation), number, value), operation);
        }

        protected int Read(ReadValue export, int number, string operation)
        {
            int value;
            PlcException.Check(export(LiveHandle(operation), number, out value), operation);
            return value;
        }

        protected void Send(WithText export, string text, string operation)
        {
            if (text == null) throw new ArgumentNullException("text");
            if (text.IndexOf('\0') >= 0) throw new ArgumentException("quelvo: text contains a NUL character", "text");
            PlcException.Check(export(LiveHandle(operation), text), operation);
        }

        protected static void CheckAddress(string address)
        {
            if (address == null) throw new ArgumentNullException("address");
            if (address.IndexOf('\0') >= 0)
                throw new ArgumentException("quelvo: address contains a NUL character", "address");
        }

        /// <summary>Closes the link; closing a closed object does nothing. A failed close throws and stays open.</summary>
        public void Close()
        {
            if (closed) return;
            PlcException.Check(closeExport(handle), closeName);
            closed = true;
        }

        public void Dispose()
        {
            Close();
        }

        public override string ToString()
        {
            return GetType().Name + "(handle " + handle + (closed ? ", closed)" : ")");
        }
    }
}
