// The three PLC families' own exports, one class per family.
using System;
using System.Text;
using Quelvo.Interop;

namespace Quelvo
{
    /// <summary>What every family has: open by address text, the M text, raw sends.</summary>
    public abstract class FamilyLink : Connection
    {
        readonly ReadText getM;
        readonly WithText sendString;
        readonly WithBytes sendBytes;
        protected readonly string Prefix;

        protected FamilyLink(string prefix, OpenLink open, WithHandle close, ReadText getM, WithText sendString,
                             WithBytes sendBytes, string address)
            : base(close, prefix + "_close")
        {
            CheckAddress(address);
            Prefix = prefix;
            this.getM = getM;
            this.sendString = sendString;
            this.sendBytes = sendBytes;
            int handle;
            int result = open(out handle, address);
            Opened(result, handle, prefix + "_open");
        }

        /// <summary>The M bits as '0'/'1' text: 160 characters (M0-M159), 16 from Siemens.</summary>
        public string GetM()
        {
            byte[] text = new byte[161];
            string operation = Prefix + "_getM";
            PlcException.Check(getM(LiveHandle(operation), text), operation);
            int length = Array.IndexOf(text, (byte)0);
            return Encoding.ASCII.GetString(text, 0, length < 0 ? text.Length : length);
        }

        /// <summary>Sends a raw request given as hexadecimal text (whitespace allowed).</summary>
        public void Send(string hexText) { Send(sendString, hexText, Prefix + "_sendString"); }

        public void SendBytes(byte[] data)
        {
            if (data == null) throw new ArgumentNullException("data");
            string operation = Prefix + "_sendBytes";
            PlcException.Check(sendBytes(LiveHandle(operation), data, data.Length), operation);
        }
    }

    /// <summary>The Mitsubishi families: M bits with a value, D registers.</summary>
    public abstract class RegisterLink : FamilyLink
    {
        readonly WithTwoValues setM, setD;
        readonly ReadValue getD;

        protected RegisterLink(string prefix, OpenLink open, WithHandle close, WithTwoValues setM, ReadText getM,
                               WithTwoValues setD, ReadValue getD, WithText sendString, WithBytes sendBytes,
                               string address)
            : base(prefix, open, close, getM, sendString, sendBytes, address)
        {
            this.setM = setM;
            this.setD = setD;
            this.getD = getD;
        }

        public void SetM(int bit, int value) { Write(setM, bit, value, Prefix + "_setM"); }
        public void SetM(int bit, bool value) { SetM(bit, value ? 1 : 0); }
        public void SetD(int register, int value) { Write(setD, register, value, Prefix + "_setD"); }
        public int GetD(int register) { return Read(getD, register, Prefix + "_getD"); }
    }

    /// <summary>An FX PLC over its programming port: serial ("COM3:9600", "/dev/ttyUSB0:9600") or TCP.</summary>
    public sealed class FxLink : RegisterLink
    {
        public FxLink(string address)
            : base("mitsubishiPlc", Library.Default.mitsubishiPlc_open, Library.Default.mitsubishiPlc_close,
                   Library.Default.mitsubishiPlc_setM, Library.Default.mitsubishiPlc_getM,
                   Library.Default.mitsubishiPlc_setD, Library.Default.mitsubishiPlc_getD,
                   Library.Default.mitsubishiPlc_sendString, Library.Default.mitsubishiPlc_sendBytes, address)
        {
        }
    }

    /// <summary>An FX5U PLC over Modbus TCP ("192.168.0.10:502").</summary>
    public sealed class Fx5uLink : RegisterLink
    {
        public Fx5uLink(string address)
            : base("mitsubishiFX5UPlc", Library.Default.mitsubishiFX5UPlc_open,
                   Library.Default.mitsubishiFX5UPlc_close, Library.Default.mitsubishiFX5UPlc_setM,
                   Library.Default.mitsubishiFX5UPlc_getM, Library.Default.mitsubishiFX5UPlc_setD,
                   Library.Default.mitsubishiFX5UPlc_getD, Library.Default.mitsubishiFX5UPlc_sendString,
                   Library.Default.mitsubishiFX5UPlc_sendBytes, address)
        {
        }
    }

    /// <summary>A Siemens PLC running the cell's command program ("192.168.0.20:2000").</summary>
    public sealed class SiemensLink : FamilyLink
    {
        public SiemensLink(string address)
            : base("siemensPlc", Library.Default.siemensPlc_open, Library.Default.siemensPlc_close,
                   Library.Default.siemensPlc_getM, Library.Default.siemensPlc_sendString,
                   Library.Default.siemensPlc_sendBytes, address)
        {
        }

        /// <summary>Sets command bit `bit`; the request carries no value.</summary>
        public void SetM(int bit) { Write(Native.siemensPlc_setM, bit, "siemensPlc_setM"); }
    }
}
